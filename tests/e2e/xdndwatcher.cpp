/*
 * Picks a drop target's XDND answers out of the raw X events that Qt shows to native filters: the
 * constructor resolves both message names to atoms once, and the filter compares each client
 * message's type with them and emits the matching signal.
 */
#include "xdndwatcher.h"

#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie
        = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    // A failed request gives a null reply; the atom is then XCB_ATOM_NONE, and freeing null does
    // nothing.
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

XdndWatcher::XdndWatcher(xcb_connection_t *connection, QObject *parent)
    : QObject(parent),
      statusAtom(internAtom(connection, "XdndStatus")),
      finishedAtom(internAtom(connection, "XdndFinished"))
{ }

bool XdndWatcher::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks events sent by another client, so it is masked off: 161 & 0x7f is 33,
    // XCB_CLIENT_MESSAGE.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto *clientMessage = static_cast<const xcb_client_message_event_t *>(message);
    // Bit 0 of the second word is the target's answer in both messages.
    const bool accepted = clientMessage->data.data32[1] & 1;
    if (clientMessage->type == statusAtom)
        emit statusReceived(accepted);
    else if (clientMessage->type == finishedAtom)
        emit finishedReceived(accepted);
    // Qt must still see every message: it drives the drag by them.
    return false;
}
