#pragma once
// A long message, read-only, in a part that scrolls: selectable, and copied
// exactly as it was given.

#include <QPlainTextEdit>
#include <QString>

#include <vector>

namespace brevano {

class MessageView : public QPlainTextEdit {
public:
    explicit MessageView(const QString& text, QWidget* parent = nullptr);

protected:
    // The selection as it stands in the message, not as it is displayed.
    QMimeData* createMimeDataFromSelection() const override;

private:
    qsizetype messageOffset(int position) const;

    QString m_text;
    // Where each displayed block starts in m_text.
    std::vector<qsizetype> m_blockStarts;
};

} // namespace brevano
