#pragma once

class Kestrune_v5_2;
class QWidget;

// The "modbus data" frame's context menu: "Save parameters…", "Compare with
// file…" and "Restore parameters…", with the frame's tooltip saying it is
// there. Neither shows until asked for, so the window looks as designed.
void attach_parameter_menu(Kestrune_v5_2 &window, QWidget &frame);
