#pragma once
// Unit1: the main window TForm1, its design and its three event handlers
// (unit1.cpp: the window as the store, and the handlers; design_builder.cpp:
// the window built from the design, and the link's own behaviour).
//
// The window is also the store the relay works on: the value labels hold the
// settings' bytes, Timer1 holds the cycle's period, RichEdit1 the last quote.

#include "relay/settings.h"
#include "relay/window_state.h"
#include "ui/design.h"

#include <QLabel>
#include <QIcon>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QCheckBox;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;

namespace brevano {

class QuoteCycle;

namespace net {
class PageSource;
class MailSink;
class MailMessage;
} // namespace net

// The four unit-level mail settings: empty until FormCreate fills them, then
// read by every run of the quote cycle.
const MailSettings& unitMailSettings();
// The program's icon, for the application and its window.
QIcon applicationIcon();

// Where a label or the rich edit box keeps the bytes it was given: the text on
// screen is their 8-bit decoding, which does not always encode back to them.
inline constexpr char BytesProperty[] = "brevanoBytes";

// A label that reports a left click (press and release over it), and for
// the keyboard Enter or Space while it has the focus, which only Tab gives it.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_pressed = false;
};

class TForm1 : public QWidget, public WindowState {
    Q_OBJECT
public:
    // Builds the design (Timer1 starts counting here), then runs FormCreate;
    // a failed load has been reported by the time this returns. The window
    // stays hidden until shown.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Components, in the order the window declares them. The network ones
    // are created after the controls, as the design creates them.
    QPushButton* Button1 = nullptr;
    std::unique_ptr<net::PageSource> NMHTTP1;
    QTimer* Timer1 = nullptr;
    QTextEdit* RichEdit1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    std::unique_ptr<net::MailSink> IdSMTP1;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label10 = nullptr;
    QLabel* Label11 = nullptr;
    std::unique_ptr<net::MailMessage> IdMessage1;
    QLabel* Label13 = nullptr;
    QLabel* Label14 = nullptr;
    ClickLabel* Label9 = nullptr;
    QCheckBox* CheckBox1 = nullptr;

    // WindowState
    std::string labelCaption(ValueLabel label) const override;
    void setLabelCaption(ValueLabel label, const std::string& caption) override;
    std::int32_t timer1Interval() const override;
    void setTimer1Interval(std::int32_t ms) override;
    bool checkBox1Checked() const override;
    std::string richEdit1Text() const override;
    void setRichEdit1Text(const std::string& text) override;
    void setCaption(const std::string& caption) override;

    // Takes the desktop's palette: its button face for the window's, and for
    // each coloured label the design colour or, where that would be hard to
    // read on the face, a readable shade of its hue. Run again whenever the
    // desktop's palette changes.
    void followPalette();

    // What Timer1Timer starts: by default the quote cycle. Tests count runs
    // through this.
    void setCycleStarter(std::function<void()> start);

public slots:
    // One quote cycle; bound to Timer1's tick and to Button1's click.
    void Timer1Timer();
    // The settings load from "data.dat".
    void FormCreate();
    // Asks the desktop to open the maker's home page.
    void Label9Click();

private:
    // The design, step by step, in the order the window is built
    // (design_builder.cpp).
    void buildDesign();
    void setUpWindow();
    void buildClientArea();
    void createControls();
    void chainTabOrder(const std::map<int, QWidget*>& order);
    void createComponents();
    QWidget* createControl(const design::Control& row);
    QLabel* createLabel(const design::Control& row);
    QPushButton* createButton(const design::Control& row);
    QTextEdit* createRichEdit(const design::Control& row);
    QCheckBox* createCheckBox(const design::Control& row);

    QLabel* valueLabel(ValueLabel label) const;
    void setLabelBytes(QLabel* label, const std::string& caption);
    void fitScrollRange();

    QScrollArea* m_scroll = nullptr;
    QWidget* m_client = nullptr;
    std::function<void()> m_startCycle;
    // Declared last, so that it goes before the components it drives.
    std::unique_ptr<QuoteCycle> m_cycle;
};

// The one main window, set from the start of its construction on.
extern TForm1* Form1;

} // namespace brevano
