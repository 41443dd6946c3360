#pragma once
// The holder's side of a folder's socket: tells whoever asks which program
// runs in the folder, and brings the window to the front when asked to show it.

#include <QLocalServer>
#include <QString>

#include <functional>
#include <string>

namespace brevano::instance {

class HolderServer : public QObject {
    Q_OBJECT
public:
    // `onShow` runs for every "show" request, after the answer has gone out;
    // empty for a program without a window.
    HolderServer(std::string program, std::function<void()> onShow, QObject* parent = nullptr);

    // Listens on `socket`, in place of one an earlier holder left behind: only
    // the holder of the folder's lock comes here. False, with errorString(), on failure.
    bool listen(const std::string& socket);
    QString errorString() const { return m_server.errorString(); }

private:
    void takePeers();

    std::string m_program;
    std::function<void()> m_onShow;
    QLocalServer m_server;
};

} // namespace brevano::instance
