#include "ui/message_view.h"

#include <QMimeData>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

namespace brevano {

namespace {

// Laying out one block costs more than linearly with its length (a 1 MB line
// takes seconds), so long lines are displayed in pieces of at most this many
// characters; a screen line holds about a tenth of it.
constexpr qsizetype DisplayPiece = 1000;

// Characters a text document takes for block or frame boundaries; shown as a
// blank so that every displayed character stands for one of the message.
bool breaksBlock(QChar c)
{
    return c == u'\r' || c == QChar::ParagraphSeparator || c == QChar(0xfdd0)
        || c == QChar(0xfdd1);
}

} // namespace

MessageView::MessageView(const QString& text, QWidget* parent)
    : QPlainTextEdit(parent), m_text(text)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setUndoRedoEnabled(false);

    QString display;
    display.reserve(text.size() + text.size() / DisplayPiece + 1);
    qsizetype lineStart = 0;
    for (;;) {
        const qsizetype newline = text.indexOf(u'\n', lineStart);
        const qsizetype lineEnd = newline < 0 ? text.size() : newline;
        qsizetype pieceStart = lineStart;
        do {
            qsizetype pieceEnd = std::min(pieceStart + DisplayPiece, lineEnd);
            if (pieceEnd < lineEnd) {
                // Cut behind the piece's last blank, where wrapping could have
                // broken the line anyway; a word without one is cut where
                // the piece ends.
                qsizetype blank = pieceEnd - 1;
                while (blank >= pieceStart && text.at(blank) != u' ')
                    --blank;
                if (blank >= pieceStart)
                    pieceEnd = blank + 1;
                // A surrogate pair stays in one piece.
                else if (text.at(pieceEnd - 1).isHighSurrogate())
                    --pieceEnd;
            }
            if (!m_blockStarts.empty())
                display += u'\n';
            m_blockStarts.push_back(pieceStart);
            for (qsizetype i = pieceStart; i < pieceEnd; ++i)
                display += breaksBlock(text.at(i)) ? QChar(u' ') : text.at(i);
            pieceStart = pieceEnd;
        } while (pieceStart < lineEnd);
        if (newline < 0)
            break;
        lineStart = newline + 1;
    }
    setPlainText(display);
}

qsizetype MessageView::messageOffset(int position) const
{
    const QTextBlock block = document()->findBlock(position);
    return m_blockStarts[static_cast<std::size_t>(block.blockNumber())]
        + (position - block.position());
}

QMimeData* MessageView::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    if (static_cast<std::size_t>(document()->blockCount()) != m_blockStarts.size())
        return QPlainTextEdit::createMimeDataFromSelection();
    const qsizetype from = messageOffset(cursor.selectionStart());
    const qsizetype to = messageOffset(cursor.selectionEnd());
    auto* data = new QMimeData;
    data->setText(m_text.mid(from, to - from));
    return data;
}

} // namespace brevano
