#include "window/dialog.h"

#include <deque>
#include <memory>
#include <mutex>

#include <gtk/gtk.h>

#include "window/main_thread.h"

namespace pelmo_desktop::window {
namespace {

struct Request {
  MessageDialog dialog;
  DialogAnswer answer;
};

// Requests on their way to the main loop, handed over by one idle callback.
struct Queue {
  std::mutex mutex;
  std::deque<Request> waiting;
  bool ended = false;
  bool scheduled = false;  // an idle callback will take `waiting`
};

Queue& queue() {
  // Never destroyed: threads may still ask while the process exits.
  static Queue* const q = std::make_unique<Queue>().release();
  return *q;
}

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

constexpr const char* kAnswerKey = "pelmo-dialog-answer";

void add_button(GtkDialog* dialog, const std::string& label, int response) {
  GtkWidget* button = gtk_dialog_add_button(dialog, label.c_str(), response);
  // The labels are shown as written: no underscore is taken for a mnemonic.
  gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
}

void on_response(GtkDialog* dialog, int response, gpointer) {
  if (auto* answer = static_cast<DialogAnswer*>(g_object_get_data(G_OBJECT(dialog), kAnswerKey)))
    answer->send(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show(Request request) {
  const MessageDialog& d = request.dialog;
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(d.kind),
                                             d.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                             d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), d.title.c_str());
  if (!d.buttons.empty()) {
    add_button(GTK_DIALOG(widget), d.buttons[0], GTK_RESPONSE_OK);
    if (d.buttons.size() > 1) add_button(GTK_DIALOG(widget), d.buttons[1], GTK_RESPONSE_CANCEL);
  }
  // The dialog owns the answer: destroyed unanswered, it declines.
  auto answer = std::make_unique<DialogAnswer>(std::move(request.answer));
  g_object_set_data_full(G_OBJECT(widget), kAnswerKey, answer.release(),
                         [](gpointer p) { std::unique_ptr<DialogAnswer>(static_cast<DialogAnswer*>(p)); });
  g_signal_connect(widget, "response", G_CALLBACK(on_response), nullptr);
  gtk_widget_show_all(widget);
}

void show_waiting() {
  std::deque<Request> taken;
  {
    std::lock_guard lock(queue().mutex);
    taken.swap(queue().waiting);
    queue().scheduled = false;
  }
  for (auto& request : taken) show(std::move(request));
}

}  // namespace

void show_message_dialog(MessageDialog dialog, std::function<void(bool)> answer) {
  Request request{std::move(dialog), DialogAnswer(std::move(answer))};
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  if (q.ended) return;  // `request` declines as it goes
  q.waiting.push_back(std::move(request));
  if (!q.scheduled) {
    q.scheduled = true;
    post_to_main(show_waiting);
  }
}

void end_dialogs() {
  std::deque<Request> dropped;
  std::lock_guard lock(queue().mutex);
  queue().ended = true;
  dropped.swap(queue().waiting);
  // `dropped` declines each request after the lock is released.
}

}  // namespace pelmo_desktop::window
