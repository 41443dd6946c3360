// The page client against a real web server: Debian's nginx, started here on
// a free loopback port with a configuration written for this run only.
#include "tests/support/attempt.h"
#include "net/http/page_client.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

using brevano::net::HttpError;
using brevano::net::PageClient;

namespace {

const char* const Nginx = "/usr/sbin/nginx";
const QByteArray PagePath = "/notowania/ind_warset.shtml";
// Bytes a text helper could trip over: a NUL, CRLF, 8-bit characters.
const char PageBytes[] = "<html><body>WIG20 <b>opened portfolio</b>: 2\xa0" "345,67\r\n\0tail</body></html>\n";
const QByteArray Page(PageBytes, sizeof PageBytes - 1);

QString download(PageClient& client, const QString& url)
{
    return brevano::test::attempt(client.Get(url.toStdString()));
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestPageClientNginx : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void page();
    void followsReturn301();
    void errorPageIsAPage();

private:
    QString url(const QByteArray& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QString::fromLatin1(path));
    }
    QByteArray accessLog() const { return logFile("access.log"); }
    QByteArray logFile(const char* name) const
    {
        QFile f(m_dir.filePath(QString::fromLatin1(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
    QProcess m_nginx;
    quint16 m_port = 0;
};

void TestPageClientNginx::initTestCase()
{
    if (!QFile::exists(Nginx))
        QSKIP("nginx is not installed (Debian package nginx-light)");
    QVERIFY(m_dir.isValid());
    const QString d = m_dir.path();
    QVERIFY(QDir(d).mkpath("www/notowania"));
    QVERIFY(writeFile(d + "/www" + QString::fromLatin1(PagePath), Page));

    // Run it unprivileged: as root, hand the temp dir to nobody and drop to it.
    const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody) {
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        QVERIFY(::chown(qPrintable(d), uid, gid) == 0);
        for (const char* sub : {"/www", "/www/notowania"})
            QVERIFY(::chown(qPrintable(d + sub), uid, gid) == 0);
        m_nginx.setChildProcessModifier([uid, gid] {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
        });
    }
    // The port was free a moment ago; a suite running beside this one may
    // take it first, and then nginx cannot bind: another port, a few times.
    bool up = false;
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            m_port = probe.serverPort();
        }
        // Every path nginx would write to lies in the temp dir; -e keeps it away
        // from the system's error log even before the configuration is read.
        const QByteArray conf = QStringLiteral(
            "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid %1/nginx.pid;\n"
            "error_log %1/error.log;\n"
            "events { worker_connections 32; }\n"
            "http {\n"
            "  access_log %1/access.log;\n"
            "  client_body_temp_path %1/body;\n"
            "  proxy_temp_path %1/proxy;\n"
            "  fastcgi_temp_path %1/fastcgi;\n"
            "  uwsgi_temp_path %1/uwsgi;\n"
            "  scgi_temp_path %1/scgi;\n"
            "  types { text/html html shtml; }\n"
            "  default_type application/octet-stream;\n"
            "  server {\n"
            "    listen 127.0.0.1:%2;\n"
            "    server_name localhost;\n"
            "    root %1/www;\n"
            "    location = /old { return 301 %3; }\n"
            "  }\n"
            "}\n").arg(d).arg(m_port).arg(QString::fromLatin1(PagePath)).toLatin1();
        QVERIFY(writeFile(d + "/nginx.conf", conf));
        m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
        m_nginx.start(Nginx, {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
        QVERIFY2(m_nginx.waitForStarted(), qPrintable(m_nginx.errorString()));

        // Ready once it accepts a connection.
        for (int i = 0; i < 50 && !up && m_nginx.state() == QProcess::Running; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            up = probe.waitForConnected(200);
            if (!up)
                QTest::qWait(100);
        }
        // What answered may be whoever took the port; nginx then says so.
        if (up && logFile("error.log").contains("bind()"))
            up = false;
        if (!up && m_nginx.state() != QProcess::NotRunning) {
            m_nginx.kill();
            m_nginx.waitForFinished(5000);
        }
    }
    if (!up) {
        QFile log(d + "/error.log");
        log.open(QIODevice::ReadOnly);
        QFAIL(qPrintable("nginx did not come up: " + QString::fromLocal8Bit(log.readAll())));
    }
}

void TestPageClientNginx::cleanupTestCase()
{
    if (m_nginx.state() == QProcess::NotRunning)
        return;
    m_nginx.terminate();
    if (!m_nginx.waitForFinished(5000)) {
        m_nginx.kill();
        m_nginx.waitForFinished(5000);
    }
}

void TestPageClientNginx::page()
{
    PageClient client;
    QCOMPARE(download(client, url(PagePath)), QString());
    QCOMPARE(QByteArray::fromStdString(client.Body), Page);
    const QByteArray header = QByteArray::fromStdString(client.Header);
    QVERIFY2(header.contains("Server: nginx"), header.constData());
    QVERIFY2(header.contains("Content-Length: 73\r\n"), header.constData());
    // nginx logs after the last byte went out, maybe after we stopped reading
    QTRY_VERIFY(accessLog().contains("\"GET " + PagePath + " HTTP/1.0\" 200 73"));
}

void TestPageClientNginx::followsReturn301()
{
    PageClient client;
    QCOMPARE(download(client, url("/old")), QString());
    QCOMPARE(QByteArray::fromStdString(client.Body), Page);
    // The page behind the redirect, logged after it; earlier tests logged the
    // page too, so only a line behind the redirect's counts.
    auto pageAfterRedirect = [this] {
        const QByteArray log = accessLog();
        const qsizetype redirect = log.indexOf("\"GET /old HTTP/1.0\" 301");
        return redirect >= 0 && log.indexOf("\"GET " + PagePath + " HTTP/1.0\" 200", redirect) > redirect;
    };
    QTRY_VERIFY(pageAfterRedirect());
}

void TestPageClientNginx::errorPageIsAPage()
{
    PageClient client;
    QCOMPARE(download(client, url("/missing.html")), QString());
    QVERIFY(QByteArray::fromStdString(client.Body).contains("404 Not Found"));
}

QTEST_MAIN(TestPageClientNginx)
#include "tst_page_client_nginx.moc"
