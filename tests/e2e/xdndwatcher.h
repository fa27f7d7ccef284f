#ifndef XDNDWATCHER_H
#define XDNDWATCHER_H

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <xcb/xcb.h>

// Reports the replies a drop target sends to the drag source over XDND. Qt keeps them to itself, but
// they are the only sure sign that the target has looked at the drag, and later that it has taken
// the data.
class XdndWatcher : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit XdndWatcher(xcb_connection_t *connection, QObject *parent = nullptr);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

signals:
    void statusReceived(bool accepted);
    void finishedReceived(bool accepted);

private:
    xcb_atom_t statusAtom;
    xcb_atom_t finishedAtom;
};

#endif
