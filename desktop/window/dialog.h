#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelmo_desktop::window {

enum class DialogKind : std::uint8_t { Info, Warning, Error };

// A native message dialog without a parent window.
struct MessageDialog {
  std::string title;
  std::string message;  // plain text, shown as it stands
  DialogKind kind = DialogKind::Info;
  // No labels: one OK button. Otherwise the first label accepts (the OK role)
  // and the second declines (the Cancel role).
  std::vector<std::string> buttons;
};

// Answers one dialog exactly once: true when its accepting button was chosen,
// false for every other end, a sender dropped unsent included. Move-only.
class DialogAnswer {
 public:
  explicit DialogAnswer(std::function<void(bool)> deliver) : deliver_(std::move(deliver)) {}
  DialogAnswer(DialogAnswer&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  DialogAnswer& operator=(DialogAnswer&&) = delete;
  DialogAnswer(const DialogAnswer&) = delete;
  DialogAnswer& operator=(const DialogAnswer&) = delete;
  ~DialogAnswer() { send(false); }

  void send(bool accepted) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(accepted);
  }

 private:
  std::function<void(bool)> deliver_;
};

// Shows `dialog` on the GTK main loop and returns at once, from any thread.
// `answer` gets the outcome on the GTK main thread when the dialog closes
// (the window's close box and Escape decline). A dialog that is never shown
// declines: one asked for after end_dialogs(), or still waiting for the main
// loop when end_dialogs() runs.
void show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer);

// Tells the dialogs that the window event loop has ended: waiting dialogs and
// every later one are declined without being shown. Call it once the loop has
// returned.
void end_dialogs();

}  // namespace pelmo_desktop::window
