#pragma once
// How assistive technology sees the main window: what Qt gives a plain widget
// by its type (a "filler" top level, labels that stand alone, children in the
// order they were created) is replaced, for the widgets marked here, by what a
// sighted user sees. Marks are properties, so that the window needs no widget
// types of its own for them; the interfaces read them each time they are asked.

class QLabel;
class QWidget;

namespace brevano {

// Installs, once, the interfaces for the marked widgets. Before the first
// widget is asked for its interface: Qt keeps an interface once made.
void installAccessibleInterfaces();

// A top level window that AT-SPI lists as a frame named by its caption; each
// caption set once it shows is announced to a screen reader as it is set.
void markFrame(QWidget* window);

// Marks are read when a widget's interface is made, which Qt may do as soon
// as the widget changes: mark a widget as soon as it is created.

// An area whose children are read in the order of their marks (lowest first;
// those without one last), whatever order they are painted in; a label in
// it may be a caption or a value beside one.
void markReadingOrderArea(QWidget* area);
void markReadingOrder(QWidget* control, int order);

// A label that shows a value beside `caption`: named by its own text and
// labelled by the caption; the caption is the label for each of its values.
// `caption` is the caption's object name, a sibling of `value`.
void markCaptioned(QLabel* value, const char* caption);

// Tells assistive technology that the name of `value` has changed with its
// text.
void nameChanged(QLabel* value);

// A label that is a link: focusable, and pressed through AT-SPI as a click
// (its `clicked()` signal).
void markLink(QLabel* link);

} // namespace brevano
