#pragma once
// The event loop the window runs on: Qt's own for Unix, not the GLib one.
// Under a flood the loop turns once for every batch of frames, at moderate
// rates once for every frame or two; GLib's loop costs more per turn (its
// context is locked and unlocked several times a turn, its sources checked
// one by one). Nothing the window shows or does depends on which loop runs.
// Called before the application object is made; a value already set in the
// environment is left as it is.

#include <QByteArray>
#include <QtGlobal>

namespace wirelet {

inline void UseUnixEventLoop() {
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", QByteArray("1"));
}

} // namespace wirelet
