#pragma once

#include <QString>

// The one folder that the dialogs for parameter files and chart pictures
// open in: the folder of the file last chosen in any of them, so that a
// backup and the picture of the same run land side by side. Read only when
// a dialog opens; Documents (or home) before anything was chosen.
QString remembered_folder();
void remember_folder_of(const QString &file);
