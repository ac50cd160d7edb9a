#pragma once
// Texts from other machines (names, alert messages, statuses naming them)
// can be any length, but the bubble's lines are fixed. What does not fit
// ends in "…" and the whole text becomes the label's tooltip, so nothing is
// cut off silently.
//
// Thread: the UI thread.
#include <QString>

class QLabel;

namespace live::anchor {

// One line of at most `width` pixels in the label's font.
void set_elided_line(QLabel* label, const QString& text, int width);

// Wrapped at `width` pixels, at most `max_lines` lines; the last line shown
// ends in "…" when text remains.
void set_elided_lines(QLabel* label, const QString& text, int width, int max_lines);

}  // namespace live::anchor
