// GTK's native file chooser. GTK is used from one thread only: a thread of this service that
// initialises GTK on the first pick and then shows one dialog at a time, so the GLFW window keeps
// drawing while the dialog is open.

#include <gtk/gtk.h>

#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "logging/log.hpp"
#include "platform/file_dialog.hpp"
#include "common/stop.hpp"
#include "common/utf8.hpp"

namespace peltagui {

namespace {

constexpr const char* log_target = "peltagui::platform::file_dialog";

struct Job {
  FilePickRequest request;
  common::Sender<FilePickResult> reply;
};

// What one open dialog shares with its callbacks; lives on the dialog thread's stack.
struct OpenDialog {
  GtkFileChooserNative* dialog = nullptr;
  GMainLoop* loop = nullptr;
  FilePickResult result;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      open->result = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_main_loop_quit(open->loop);
}

gboolean cancel_dialog(gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->dialog));
  g_main_loop_quit(open->loop);
  return G_SOURCE_REMOVE;
}

FilePickResult run_dialog(const FilePickRequest& request, std::stop_token stop) {
  OpenDialog open;
  open.dialog = gtk_file_chooser_native_new(
      request.title.c_str(), nullptr, request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(open.dialog), TRUE);
    if (!request.suggested_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(open.dialog), request.suggested_name.c_str());
  }
  for (const auto& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(open.dialog), gtk_filter);  // takes the floating reference
  }
  open.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(open.dialog, "response", G_CALLBACK(on_response), &open);
  {
    // Closing the service while the dialog is open closes the dialog. The cancel is queued on
    // GTK's main context (never run on the closing thread), and drained below before `open` goes.
    const common::StopCallback on_stop(stop, [&open] { g_idle_add_full(G_PRIORITY_HIGH, cancel_dialog, &open, nullptr); });
    if (!stop.stop_requested()) {
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(open.dialog));
      g_main_loop_run(open.loop);
    }
  }
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open.dialog));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }  // let the dialog disappear and run a cancel queued late
  g_object_unref(open.dialog);
  g_main_loop_unref(open.loop);
  return open.result;
}

class GtkFileDialog final : public FileDialog {
 public:
  GtkFileDialog() {
    auto [sender, receiver] = common::channel<Job>();
    jobs_ = std::move(sender);
    receiver_ = std::move(receiver);
  }

  ~GtkFileDialog() override {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
      common::request_stop(thread_);
      thread_.join();
    }
  }
  GtkFileDialog(const GtkFileDialog&) = delete;
  GtkFileDialog& operator=(const GtkFileDialog&) = delete;

  FilePick pick_file(FilePickRequest request) override {
    auto [reply, pick] = common::channel<FilePickResult>();
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      // GTK starts with the first pick, so runs that never open a dialog never touch GTK.
      thread_ = std::jthread([jobs = std::move(*receiver_)](std::stop_token stop) mutable { run(stop, jobs); });
      receiver_.reset();
    }
    (void)jobs_->send(Job{std::move(request), std::move(reply)});
    return std::move(pick);
  }

 private:
  static void run(std::stop_token stop, common::Receiver<Job>& jobs) {
    // gtk_init would otherwise switch the process locale from this thread, under the GUI thread.
    gtk_disable_setlocale();
    const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    if (!ready) LOG_WARN(log_target, "The file dialog is not available: GTK could not be initialised");
    while (!stop.stop_requested()) {
      auto job = jobs.recv(stop);
      if (!job) return;
      FilePickResult result;
      if (ready) result = run_dialog(job->request, stop);
      (void)job->reply.send(std::move(result));
    }
  }

  std::mutex mutex_;
  std::optional<common::Sender<Job>> jobs_;
  std::optional<common::Receiver<Job>> receiver_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<FileDialog> make_native_file_dialog() { return std::make_shared<GtkFileDialog>(); }

std::string path_to_text(const std::filesystem::path& path) { return common::utf8_lossy(path.native()); }

}  // namespace peltagui
