// The host-name lookup against a small DNS server on a loopback address, and the system lookup for what
// needs no network (literal addresses, the hosts file).
#include "core/host_resolver.h"
#include "fake_board.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// Answers A and AAAA questions from a table; names not in it do not exist.
class FakeDns {
public:
    FakeDns() {
        EXPECT_TRUE(socket_.bind(fake::loopbackForTest(), 0));
        QObject::connect(&socket_, &QUdpSocket::readyRead, [this] { answerAll(); });
    }

    DnsServer server() const { return {socket_.localAddress(), socket_.localPort()}; }

    std::map<QByteArray, std::vector<QHostAddress>> names;
    int questions = 0;

private:
    void answerAll() {
        while (socket_.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray query(static_cast<qsizetype>(std::max<qint64>(socket_.pendingDatagramSize(), 0)), '\0');
            query.resize(socket_.readDatagram(query.data(), query.size(), &from, &port));
            ++questions;
            const QByteArray reply = answer(query);
            if (!reply.isEmpty()) socket_.writeDatagram(reply, from, port);
        }
    }

    // The question's name in dotted form and where the question ends; empty when it does not parse.
    static std::pair<QByteArray, qsizetype> question(const QByteArray& query) {
        QByteArray name;
        qsizetype at = 12;
        while (at < query.size()) {
            const int length = static_cast<unsigned char>(query[at]);
            if (length == 0) break;
            if (length > 63 || at + 1 + length > query.size()) return {};
            if (!name.isEmpty()) name += '.';
            name += query.mid(at + 1, length).toLower();
            at += 1 + length;
        }
        if (at + 5 > query.size()) return {};
        return {name, at + 5};
    }

    QByteArray answer(const QByteArray& query) const {
        const auto [name, end] = question(query);
        if (end == 0) return {};
        const int type = (static_cast<unsigned char>(query[end - 4]) << 8) | static_cast<unsigned char>(query[end - 3]);
        const auto known = names.find(name);
        QByteArray records;
        int count = 0;
        if (known != names.end()) {
            for (const QHostAddress& address : known->second) {
                const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
                if ((type == 1) != v4 || (type != 1 && type != 28)) continue;
                QByteArray data;
                if (v4) {
                    const quint32 ip = address.toIPv4Address();
                    for (int shift : {24, 16, 8, 0}) data += static_cast<char>((ip >> shift) & 0xff);
                } else {
                    const Q_IPV6ADDR ip = address.toIPv6Address();
                    data = QByteArray(reinterpret_cast<const char*>(ip.c), 16);
                }
                records += QByteArray("\xc0\x0c", 2);  // the question's name
                records += QByteArray(1, '\0') + static_cast<char>(type) + QByteArray("\x00\x01", 2);  // type, IN
                records += QByteArray("\x00\x00\x00\x3c", 4);                                          // 60 s
                records += QByteArray(1, '\0') + static_cast<char>(data.size()) + data;
                ++count;
            }
        }
        QByteArray reply = query.left(2);  // the id
        reply += QByteArray("\x81", 1) + (known == names.end() ? QByteArray("\x83", 1) : QByteArray("\x80", 1));
        reply += QByteArray("\x00\x01", 2) + QByteArray(1, '\0') + static_cast<char>(count) + QByteArray(4, '\0');
        reply += query.mid(12, end - 12);
        reply += records;
        return reply;
    }

    QUdpSocket socket_;
};

int threadCount() {
    return static_cast<int>(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

}  // namespace

TEST(HostResolver, NamesAreAskedOfTheDnsServerWithoutAThread) {
    FakeDns dns;
    dns.names["board.telvor.test"] = {QHostAddress("127.0.0.9"), QHostAddress("::1")};
    dns.names["v4.telvor.test"] = {QHostAddress("127.0.0.10")};
    const HostResolver resolve = dnsResolver({dns.server()});
    const int threadsBefore = threadCount();
    struct Case {
        const char* name;
        QString host;
        std::vector<QHostAddress> expected;  // in any order
    };
    const std::vector<Case> cases = {
        {"both families", "board.telvor.test", {QHostAddress("127.0.0.9"), QHostAddress("::1")}},
        {"letter case ignored", "V4.Telvor.Test", {QHostAddress("127.0.0.10")}},
        {"unknown name", "missing.telvor.test", {}},
    };
    for (const auto& c : cases) {
        auto found = runTask(resolve(c.host));
        auto expected = c.expected;
        const auto byText = [](const QHostAddress& a, const QHostAddress& b) { return a.toString() < b.toString(); };
        std::sort(found.begin(), found.end(), byText);
        std::sort(expected.begin(), expected.end(), byText);
        EXPECT_EQ(found, expected) << c.name;
    }
    EXPECT_GE(dns.questions, 3);
    EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(HostResolver, LiteralAddressesAndTheHostsFileNeedNoServer) {
    FakeDns dns;
    const HostResolver resolve = dnsResolver({dns.server()});
    EXPECT_EQ(runTask(resolve("127.0.0.7")), std::vector<QHostAddress>{QHostAddress("127.0.0.7")});
    EXPECT_EQ(runTask(resolve("::1")), std::vector<QHostAddress>{QHostAddress("::1")});
    EXPECT_EQ(runTask(lookupHostAddresses("10.1.2.3")), std::vector<QHostAddress>{QHostAddress("10.1.2.3")});
    EXPECT_EQ(dns.questions, 0);
    const auto local = runTask(resolve("localhost"));
    EXPECT_NE(std::find(local.begin(), local.end(), QHostAddress(QHostAddress::LocalHost)), local.end());
}
