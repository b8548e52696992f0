// The speech service: speaking, stopping, pausing and listing voices through
// speech-dispatcher, and utterance events for the page's listeners.
// The engine is connected in the background at start-up, so a missing or slow
// engine never holds the shell up; speak requests fail until it is there.
#include "app/context.h"
#include "app/glib_ptr.h"
#include "app/service_registry.h"
#include "bridge/command.h"
#include "services/speech_rules.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gio/gio.h>
#include <libspeechd.h>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace shell {

namespace {

using bridge::CommandError;
using bridge::Invocation;
using bridge::Reply;
using namespace shell::speech;
using Clock = std::chrono::steady_clock;

constexpr auto start_wait = std::chrono::seconds(15);
// Listing the engine's voices takes a second or more; on a loaded machine longer.
constexpr auto voices_wait = std::chrono::seconds(30);
// Listeners kept at once: a page that registers again after each reload must
// not make the list grow without end (the oldest is ended first).
constexpr std::size_t max_listeners = 8;

bool daemon_installed() {
  GCharPtr path(g_find_program_in_path("speech-dispatcher"));
  return path || g_file_test("/usr/bin/speech-dispatcher", G_FILE_TEST_IS_EXECUTABLE);
}

// How long an utterance may take before we stop believing it is still
// spoken: without a sound device the engine may never report its end.
Clock::duration speaking_guard(const SpeakRequest& r) {
  const double chars = static_cast<double>(g_utf8_strlen(r.text.c_str(), -1));
  const double seconds = std::min(300.0, 3.0 + chars * 0.4 / r.rate);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One call into the engine, run on a thread of its own so that the caller
// can stop waiting: a speech daemon that stops answering (it happens when its
// sound output is broken) must not leave the page's promise hanging.
struct EngineJob {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int result = -1;
  std::function<int()> work;
};

class SpeechEngine {
public:
  // Worker thread, once.
  void start() {
    std::string failure;
    bool ok;
    {
      std::lock_guard engine(engine_lock_);
      ok = connect_locked(failure);
    }
    {
      std::lock_guard lock(state_lock_);
      state_ = ok ? State::ready : State::failed;
      failure_ = ok ? "" : failure;
      started_.notify_all();
    }
    if (!ok) {
      g_message("[speech] the speech engine is unavailable: %s", failure.c_str());
      std::lock_guard lock(voices_lock_);
      voices_listed_ = true;
      voices_ready_.notify_all();
    }
  }

  // The installed voices are listed once, in the background, when speaking or
  // the page first needs them: about 13,000 espeak-ng voices cost the engine a
  // second or more of work, which start-up should not compete with.
  void request_voices() {
    {
      std::lock_guard lock(voices_lock_);
      if (voices_requested_) return;
      voices_requested_ = true;
    }
    GRef<GTask> task = adopt_gref(g_task_new(nullptr, nullptr, nullptr, nullptr));
    g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer, GCancellable*) {
      instance().list_voices();
      g_task_return_boolean(t, TRUE);
    });
  }

  // On a connection of its own, so that speaking need not wait for it.
  void list_voices() {
    std::vector<Voice> voices;
    char* error = nullptr;
    if (SPDConnection* lister = spd_open2("pavoli-kids", "voices", nullptr, SPD_MODE_SINGLE, nullptr, 0, &error)) {
      char* reply = nullptr;
      if (spd_execute_command_with_reply(lister, "LIST SYNTHESIS_VOICES", &reply) == 0 && reply)
        voices = parse_voice_list(reply);
      std::free(reply);
      spd_close(lister);
    }
    std::free(error);
    std::lock_guard lock(voices_lock_);
    voices_ = std::move(voices);
    voices_known_ = !voices_.empty();
    voices_listed_ = true;
    voices_ready_.notify_all();
  }

  // The installed voices, once the background listing has them.
  nlohmann::json voices() {
    require_ready();
    request_voices();
    std::unique_lock lock(voices_lock_);
    if (!voices_ready_.wait_for(lock, voices_wait, [&] { return voices_listed_; }))
      throw CommandError("TTS engine unavailable");
    return voices_json(voices_);
  }

  Reply speak(const SpeakRequest& request) {
    require_ready();
    request_voices();
    std::optional<Voice> voice;
    bool voices_known;
    {
      std::unique_lock lock(voices_lock_);
      // A voice asked for by name is looked up in the list; a language alone
      // the engine matches itself until the list is there.
      if (request.voice_id) voices_ready_.wait_for(lock, voices_wait, [&] { return voices_listed_; });
      voices_known = voices_known_;
      if (voices_known) voice = choose_voice(voices_, request.voice_id, request.language);
    }
    const int id = in_engine(speak_wait, [this, request, voice, voices_known] {
      int id = say_locked(request, voice, voices_known);
      if (id < 0) {  // the engine went away: reconnect once
        std::string failure;
        close_locked();
        if (connect_locked(failure)) id = say_locked(request, voice, voices_known);
      }
      return id;
    });
    if (id < 0) throw CommandError("TTS engine unavailable");
    {
      std::lock_guard lock(track_lock_);
      current_ = id;
      speaking_ = true;
      speaking_until_ = Clock::now() + speaking_guard(request);
    }
    nlohmann::json result{{"success", true}, {"utteranceId", std::to_string(id)}};
    if (voices_known && !voice && (request.voice_id || request.language)) {
      std::string wanted = request.voice_id ? "voice " + *request.voice_id : "language " + *request.language;
      result["warning"] = "no installed voice for " + wanted + "; speaking with the default voice";
    }
    return Reply::of_json(std::move(result));
  }

  void stop() {
    {
      std::lock_guard lock(state_lock_);
      if (state_ != State::ready) return;
    }
    {
      std::lock_guard lock(track_lock_);
      speaking_ = false;
    }
    in_engine(stop_wait, [this] {
      if (!conn_) return 0;
      const int r = spd_cancel(conn_);
      unpause_locked();
      return r;
    });
  }

  // Pauses the current utterance (and what is queued behind it), or resumes it.
  void pause(bool paused) {
    require_ready();
    const int r = in_engine(stop_wait, [this, paused] {
      if (!conn_) return -1;
      const int result = paused ? spd_pause(conn_) : spd_resume(conn_);
      if (result == 0) paused_ = paused;
      return result;
    });
    if (r < 0) throw CommandError("TTS engine unavailable");
  }

  void add_listener(std::shared_ptr<bridge::Channel> channel) {
    std::shared_ptr<bridge::Channel> dropped;
    {
      std::lock_guard lock(listeners_lock_);
      listeners_.push_back(std::move(channel));
      if (listeners_.size() > max_listeners) {
        dropped = std::move(listeners_.front());
        listeners_.erase(listeners_.begin());
      }
    }
    if (dropped) dropped->end();
  }

  void set_background_behavior(BackgroundBehavior behavior) { background_ = behavior; }

  bool speaking() {
    std::lock_guard lock(track_lock_);
    if (speaking_ && Clock::now() >= speaking_until_) speaking_ = false;
    return speaking_;
  }

  bool initialised() {
    std::lock_guard lock(state_lock_);
    return state_ == State::ready;
  }

  // The engine's thread.
  static void on_event(size_t msg_id, size_t, SPDNotificationType type) {
    SpeechEngine& e = instance();
    const int id = static_cast<int>(msg_id);
    UtteranceEvent event;
    switch (type) {
      case SPD_EVENT_BEGIN: event = UtteranceEvent::start; break;
      case SPD_EVENT_END: event = UtteranceEvent::end; break;
      case SPD_EVENT_CANCEL: event = UtteranceEvent::cancel; break;
      default: return;
    }
    if (event != UtteranceEvent::start) {
      std::lock_guard lock(e.track_lock_);
      if (id == e.current_) e.speaking_ = false;
    }
    std::vector<std::shared_ptr<bridge::Channel>> listeners;
    {
      std::lock_guard lock(e.listeners_lock_);
      listeners = e.listeners_;
    }
    for (const auto& channel : listeners) channel->send(utterance_event(event, id));
  }

  static SpeechEngine& instance() {
    static SpeechEngine* e = new SpeechEngine;  // lives for the process
    return *e;
  }

private:
  enum class State { starting, ready, failed };
  static constexpr auto speak_wait = std::chrono::seconds(10);
  static constexpr auto stop_wait = std::chrono::seconds(5);

  void require_ready() {
    std::unique_lock lock(state_lock_);
    started_.wait_for(lock, start_wait, [&] { return state_ != State::starting; });
    if (state_ == State::ready) return;
    if (state_ == State::starting) throw CommandError("TTS engine unavailable");
    if (!daemon_installed())
      throw CommandError("speech-dispatcher is not installed; install it with "
                         "\"sudo apt install speech-dispatcher speech-dispatcher-espeak-ng\" and restart the app");
    throw CommandError("TTS engine unavailable");
  }

  // Runs `work` under the engine lock on a thread of its own and waits at most
  // `wait` for it. While an earlier call is still stuck in the engine, new
  // calls fail at once instead of piling up behind it.
  int in_engine(std::chrono::milliseconds wait, std::function<int()> work) {
    if (stuck_.load()) throw CommandError("TTS engine unavailable");
    auto job = std::make_shared<EngineJob>();
    job->work = std::move(work);
    auto* ref = new std::shared_ptr<EngineJob>(job);
    GRef<GTask> task = adopt_gref(g_task_new(nullptr, nullptr, nullptr, nullptr));
    g_task_set_task_data(task.get(), ref, [](gpointer p) { delete static_cast<std::shared_ptr<EngineJob>*>(p); });
    g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer data, GCancellable*) {
      auto& job = *static_cast<std::shared_ptr<EngineJob>*>(data);
      SpeechEngine& engine = instance();
      int result = -1;
      {
        std::lock_guard lock(engine.engine_lock_);
        result = job->work();
      }
      {
        std::lock_guard lock(job->mutex);
        job->result = result;
        job->done = true;
      }
      job->finished.notify_all();
      engine.stuck_ = false;
      g_task_return_boolean(t, TRUE);
    });
    std::unique_lock lock(job->mutex);
    if (!job->finished.wait_for(lock, wait, [&] { return job->done; })) {
      stuck_ = true;
      g_message("[speech] the speech engine did not answer in time");
      throw CommandError("TTS engine unavailable");
    }
    return job->result;
  }

  bool connect_locked(std::string& failure) {
    char* error = nullptr;
    conn_ = spd_open2("pavoli-kids", "speech", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
    if (!conn_) {
      failure = error ? error : "cannot connect to speech-dispatcher";
      std::free(error);
      return false;
    }
    conn_->callback_begin = on_event;
    conn_->callback_end = on_event;
    conn_->callback_cancel = on_event;
    spd_set_notification_on(conn_, SPD_BEGIN);
    spd_set_notification_on(conn_, SPD_END);
    spd_set_notification_on(conn_, SPD_CANCEL);
    paused_ = false;
    if (char* language = spd_get_language(conn_)) {
      default_language_ = language;
      std::free(language);
    }
    return true;
  }

  void close_locked() {
    if (conn_) spd_close(conn_);
    conn_ = nullptr;
  }

  // `voices_known`: whether `voice` comes from the list of installed voices;
  // before that list is there, the engine picks a voice for the language itself.
  int say_locked(const SpeakRequest& r, const std::optional<Voice>& voice, bool voices_known) {
    if (!conn_) return -1;
    if (voice) {
      spd_set_language(conn_, voice->language.c_str());
      spd_set_synthesis_voice(conn_, voice->name.c_str());
    } else if (!voices_known && r.language) {
      // The engine matches plain language codes ("zh" for "zh-CN").
      spd_set_language(conn_, r.language->substr(0, r.language->find_first_of("-_")).c_str());
    } else {
      if (!default_language_.empty()) spd_set_language(conn_, default_language_.c_str());
      spd_set_voice_type(conn_, SPD_MALE1);
    }
    spd_set_voice_rate(conn_, engine_rate(r.rate));
    spd_set_voice_pitch(conn_, engine_pitch(r.pitch));
    spd_set_volume(conn_, engine_volume(r.volume));
    if (r.queue_mode == QueueMode::flush) {
      spd_cancel(conn_);
      unpause_locked();  // a paused client would hold the new utterance back
    }
    return spd_say(conn_, SPD_TEXT, r.text.c_str());
  }

  void unpause_locked() {
    if (paused_ && spd_resume(conn_) == 0) paused_ = false;
  }

  std::mutex engine_lock_;  // one caller at a time talks to the engine
  SPDConnection* conn_ = nullptr;
  std::string default_language_;
  std::atomic<bool> stuck_{false};
  bool paused_ = false;  // under the engine lock

  std::mutex voices_lock_;
  std::vector<Voice> voices_;
  bool voices_known_ = false;
  bool voices_listed_ = false;
  bool voices_requested_ = false;
  std::condition_variable voices_ready_;

  std::mutex state_lock_;
  std::condition_variable started_;
  State state_ = State::starting;
  std::string failure_;

  std::mutex track_lock_;
  int current_ = -1;
  bool speaking_ = false;
  Clock::time_point speaking_until_{};

  std::mutex listeners_lock_;
  std::vector<std::shared_ptr<bridge::Channel>> listeners_;

  // Kept for the page; the desktop window is never sent to the background.
  std::atomic<BackgroundBehavior> background_{BackgroundBehavior::keep_speaking};
};

void start_speech_service(const ShellContext&) {
  GRef<GTask> task = adopt_gref(g_task_new(nullptr, nullptr, nullptr, nullptr));
  g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer, GCancellable*) {
    SpeechEngine::instance().start();
    g_task_return_boolean(t, TRUE);
  });

  using bridge::register_command;
  register_command({"speech.speak", [](Invocation& call) {
                      SpeakRequest request;
                      try {
                        request = parse_speak_request(bridge::required_arg(call, "payload"));
                      } catch (const SpeechError& e) {
                        throw CommandError(e.what());
                      }
                      return SpeechEngine::instance().speak(request);
                    }});
  register_command({"speech.stop", [](Invocation&) {
                      SpeechEngine::instance().stop();
                      return Reply::none();
                    }});
  register_command({"speech.isSpeaking",
                    [](Invocation&) { return Reply::of_json(SpeechEngine::instance().speaking()); }});
  register_command({"speech.isInitialized",
                    [](Invocation&) { return Reply::of_json(SpeechEngine::instance().initialised()); }});
  register_command({"speech.getVoices", [](Invocation&) { return Reply::of_json(SpeechEngine::instance().voices()); }});
  register_command({"speech.pause", [](Invocation&) {
                      SpeechEngine::instance().pause(true);
                      return Reply::none();
                    }});
  register_command({"speech.resume", [](Invocation&) {
                      SpeechEngine::instance().pause(false);
                      return Reply::none();
                    }});
  register_command({"speech.previewVoice", [](Invocation& call) {
                      SpeakRequest request;
                      try {
                        request = parse_preview_request(call.args);
                      } catch (const SpeechError& e) {
                        throw CommandError(e.what());
                      }
                      return SpeechEngine::instance().speak(request);
                    }});
  register_command({"speech.registerListener", [](Invocation& call) {
                      SpeechEngine::instance().add_listener(bridge::channel_arg(call, "onEvent"));
                      return Reply::none();
                    }});
  register_command({"speech.setBackgroundBehavior", [](Invocation& call) {
                      const std::string behavior = bridge::string_arg(call, "behavior");
                      try {
                        SpeechEngine::instance().set_background_behavior(parse_background_behavior(behavior));
                      } catch (const SpeechError& e) {
                        throw CommandError(e.what());
                      }
                      return Reply::none();
                    }});
}

} // namespace

HostService speech_service() { return HostService{"speech", start_speech_service, {}}; }

} // namespace shell
