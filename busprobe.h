#ifndef BUSPROBE_H
#define BUSPROBE_H

#include <QByteArray>
#include <QDBusConnection>
#include <QString>

#include <optional>

// A connection to the system or session bus that never waits long for a bus that is missing or hung.
// Qt connects to a bus synchronously, in the thread that does all of the program's D-Bus traffic, so a
// bus that accepts a connection and then says nothing would hold up every other D-Bus user of the
// program, the accessibility bridge too. Each address is therefore first asked to begin the
// authentication handshake, with a short timeout, and only one that answers is handed to Qt.
// connect() blocks for at most that timeout per address: call it off the GUI thread.
class BusProbe
{
public:
    static std::optional<QDBusConnection> connect(QDBusConnection::BusType type);
    // The bus's addresses as the D-Bus library finds them, separated by semicolons.
    static QByteArray addressesOf(QDBusConnection::BusType type);
    // Whether the server at one address (only unix:path= and unix:abstract= are tried) answers the
    // first line of the handshake within timeoutMilliseconds.
    static bool answers(const QByteArray &address, int timeoutMilliseconds);

private:
    static QString connectionName(QDBusConnection::BusType type);
};

#endif
