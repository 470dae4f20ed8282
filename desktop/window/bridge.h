#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include "window/bridge_message.h"
#include "window/command_call.h"

namespace pelmo_desktop::window {

// Receives each call that reaches a web view's bridge, on the GTK thread,
// with the reply that answers it (once; later answers are dropped).
using BridgeReceiver = std::function<void(BridgeMessage message, Reply reply)>;

// Sets up the command bridge on a web view's content manager: the relay in
// every frame's bridge world, its message handler, and `receive` for every
// well-formed call. A malformed message is answered with an error at once.
// `receive` lives as long as the content manager.
void attach_bridge(WebKitUserContentManager* manager, BridgeReceiver receive);

}  // namespace pelmo_desktop::window
