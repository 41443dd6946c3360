#pragma once
// The holder's side of a folder's socket: tells whoever asks which program
// runs in the folder, and brings the window to the front when asked to show it.
// On a plain local socket watched by the event loop: the window listens
// before it opens, and Qt Network is not in the process yet by then.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;

namespace brevano::instance {

class HolderServer : public QObject {
    Q_OBJECT
public:
    // `onShow` runs for every "show" request, after the answer has gone out;
    // empty for a program without a window.
    HolderServer(std::string program, std::function<void()> onShow, QObject* parent = nullptr);
    ~HolderServer() override;

    // Listens on `socket`, in place of one an earlier holder left behind: only
    // the holder of the folder's lock comes here. False, with errorString(), on failure.
    bool listen(const std::string& socket);
    QString errorString() const;

private:
    struct Peer;
    void acceptPeers();
    void readPeer(int fd);
    void drop(int fd);

    std::string m_program;
    std::function<void()> m_onShow;
    int m_listener = -1;
    std::string m_path;
    QSocketNotifier* m_accepting = nullptr;
    std::map<int, std::unique_ptr<Peer>> m_peers;
    QString m_error;
};

} // namespace brevano::instance
