// SPDX-License-Identifier: GPL-3.0-or-later
// The update check against a hostile server on 127.0.0.1 that sends a 200 MB descriptor, with
// and without announcing its length: how long until it is refused, how much memory it takes,
// and the longest time the window's event loop did not answer meanwhile.
#include "fAbout.h"
#include "lumoApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {
constexpr qint64 kBodyBytes = 200LL * 1000 * 1000;

long MaxRssKb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Serves an endless-looking descriptor of kBodyBytes, written as the socket drains.
class BigServer : public QTcpServer {
public:
    bool announce = true;
    BigServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    s->readAll();
                    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n";
                    if (announce) head += "Content-Length: " + QByteArray::number(kBodyBytes) + "\r\n";
                    s->write(head + "\r\n<FileLists>");
                    auto sent = std::make_shared<qint64>(11);
                    auto more = [s, sent] {
                        static const QByteArray chunk(256 * 1024, ' ');
                        while (*sent < kBodyBytes && s->bytesToWrite() < 1024 * 1024) {
                            s->write(chunk);
                            *sent += chunk.size();
                        }
                        if (*sent >= kBodyBytes) s->disconnectFromHost();
                    };
                    connect(s, &QTcpSocket::bytesWritten, s, more);
                    more();
                });
            }
        });
    }
};
}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Batuka"));
    QString reported;
    lumo::SetErrorReporter([&](const QString &text) { reported = text; });
    BigServer server;
    for (bool announce : {true, false}) {
        server.announce = announce;
        reported.clear();
        lumo::TfrmAbout box(nullptr, {QStringLiteral("http://127.0.0.1:%1/files/Sonavo.xml").arg(server.serverPort()), ""});
        // The event loop's answer time: the longest gap between ticks of a 5 ms timer.
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, sinceTick.restart());
        });
        const long rssBefore = MaxRssKb();
        QElapsedTimer took;
        took.start();
        sinceTick.start();
        tick.start(5);
        box.BitBtn2->click();
        while (box.Fetching() && took.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        tick.stop();
        std::printf("200 MB descriptor, length %s: refused after %lld ms, peak memory grew by %ld kB, "
                    "longest pause of the window %lld ms\n  \"%s\"\n",
                    announce ? "announced" : "not announced", static_cast<long long>(took.elapsed()), MaxRssKb() - rssBefore,
                    static_cast<long long>(longestGap), qPrintable(reported));
    }
    return 0;
}
