#pragma once
// Records the boxes the standard exception handler would show, instead of
// showing them, so that no test blocks on a modal box.

#include "ui/exception_handler.h"
#include "ui/unit1.h"

#include <QMessageBox>
#include <QString>

#include <vector>

namespace brevano::test {

struct ShownBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    Qt::WindowModality modality;
    bool windowVisible; // was the main window on screen when the box came up
};

class BoxRecorder {
public:
    BoxRecorder()
    {
        m_previous = setMessageBoxPresenter([this](QMessageBox& box) {
            boxes.push_back({box.windowTitle(), box.text(), box.icon(), box.standardButtons(),
                             box.windowModality(), Form1 != nullptr && Form1->isVisible()});
        });
    }
    ~BoxRecorder() { setMessageBoxPresenter(m_previous); }

    std::vector<ShownBox> boxes;

private:
    MessageBoxPresenter m_previous;
};

} // namespace brevano::test
