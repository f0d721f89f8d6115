#pragma once

class Kestrune_v5_2;
class QWidget;

// The "modbus data" frame's context menu: "Save parameters…", "Compare with
// file…", "Restore parameters…" and "Survey the bus…", with the frame's
// tooltip saying it is there. None shows until asked for, so the window
// looks as designed.
void attach_parameter_menu(Kestrune_v5_2 &window, QWidget &frame);
