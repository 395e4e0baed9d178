// Start-up, main loop and shutdown of the helper process.
#include "helper/app.h"
#include "helper/overload.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "helper/bindings/logging.h"
#include "helper/channel.h"
#include "helper/frame.h"
#include "helper/jobs.h"
#include "helper/process_log.h"
#include "helper/protocol.h"
#include "helper/run_cancels.h"
#include "helper/worker.h"
#include "velora.h"

namespace vorn {
namespace {

// Keeps a duplicate of standard output for protocol frames and points standard output at standard
// error, so that nothing but frames reaches the application. -1 on failure.
int take_protocol_output() {
    // The minimum of 3 keeps the duplicate clear of descriptors 0 to 2, even if one of those
    // happens to be closed, and the close-on-exec flag keeps it out of any program started later.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    // The duplicate has to exist before this call, because dup2 closes the old descriptor 1. From
    // here on, printf or std::cout in any linked code ends up on standard error.
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes the worker and the receiver by value, so the thread owns both for as long as it runs. An
// exception leaving a std::thread function would call std::terminate, so each one is caught and
// logged, and the thread then ends normally and can be joined.
void worker_thread(Worker worker, Receiver<Job> jobs) {
    // Linux allows thread names of at most 15 characters; this one has 13.
    pthread_setname_np(pthread_self(), "speech-worker");
    try {
        worker.run(std::move(jobs));
    } catch (const std::exception &e) {
        plog::error(std::string("speech helper: worker failed: ") + e.what());
    } catch (...) {
        plog::error("speech helper: worker failed");
    }
}

// Turns the application's frames into jobs for the worker thread. Audio for a live session goes
// through that session's own channel, not the job queue. Call run() first, then shutdown(), and
// join the worker only after that.
class MainLoop {
  public:
    explicit MainLoop(Sender<Job> jobs) : input_(STDIN_FILENO), jobs_(std::move(jobs)) {}

    // Reads until the end of input, a bad frame, or a transcribe without its audio.
    void run() {
        for (;;) {
            FrameRead r = read_frame(input_);
            if (r.status == FrameRead::Status::end) return;
            if (r.status == FrameRead::Status::error) {
                plog::warn("speech helper: bad frame from app: " + r.error);
                return;
            }
            if (r.frame.kind == Frame::Kind::pcm) {
                // Audio that arrives while no live session is open, for example after a LiveEnd,
                // is dropped without a log line.
                if (live_) live_->send(LiveMsg{LiveMsg::Pcm{std::move(r.frame.pcm)}});
                continue;
            }
            DecodedCommand decoded = decode_command(r.frame.json);
            // The frame itself was read whole, so the input is still at a frame boundary and the
            // loop can go on with the next one. After a read error above it cannot, and the loop
            // ends.
            if (!decoded.command) {
                plog::warn("speech helper: bad message: " + decoded.error);
                continue;
            }
            if (!dispatch(*decoded.command)) return;
        }
    }

    // Ends everything the worker could be busy with or waiting for: the runs, the open live
    // channel, then the job queue. helper_main joins the worker right afterwards, so leaving one
    // of them open could make that join wait forever.
    void shutdown() {
        cancels_.cancel_all();
        if (live_) {
            live_->send(LiveMsg{LiveMsg::Abort{"app exited"}});
            live_.reset();
        }
        jobs_.close();
    }

  private:
    // False when the loop must end.
    bool dispatch(ToHelper &command) {
        // The command comes in by non-const reference so that the handlers can move strings and
        // options out of it. Only the Transcribe handler can return false.
        return std::visit(Overload{
                              [&](ToHelper::Load &m) {
                                  jobs_.send(Job{std::move(m)});
                                  return true;
                              },
                              [&](ToHelper::Unload &m) {
                                  jobs_.send(Job{m});
                                  return true;
                              },
                              [&](ToHelper::Transcribe &m) { return transcribe(m); },
                              [&](ToHelper::LiveStart &m) {
                                  // Each live session gets a fresh channel. The receiver travels
                                  // inside the job while the sender stays here, so audio read from
                                  // now on goes to the new session even if the worker has not
                                  // reached its job yet.
                                  auto [sender, receiver] = make_channel<LiveMsg>();
                                  live_.emplace(std::move(sender)); // a previous sender is dropped without a message
                                  jobs_.send(Job{Job::LiveStart{m.run, std::move(m.language), std::move(receiver)}});
                                  return true;
                              },
                              [&](ToHelper::LiveEnd &) {
                                  if (live_) {
                                      live_->send(LiveMsg{LiveMsg::End{}});
                                      // Without a sender, later audio frames are dropped, and a
                                      // second LiveEnd or a late LiveAbort does nothing.
                                      live_.reset();
                                  }
                                  return true;
                              },
                              [&](ToHelper::LiveAbort &m) {
                                  if (live_) {
                                      live_->send(LiveMsg{LiveMsg::Abort{std::move(m.message)}});
                                      live_.reset();
                                  }
                                  return true;
                              },
                              [&](ToHelper::Cancel &m) {
                                  // Handled directly on this thread. As a job it would sit in the
                                  // queue behind the jobs sent before it, possibly including the
                                  // run it is meant to stop.
                                  cancels_.cancel(m.run);
                                  return true;
                              },
                          },
                          command.value);
    }

    // The recording must come as the very next frame.
    bool transcribe(ToHelper::Transcribe &m) {
        // This consumes the next frame whatever its kind. A frame that is not audio is not
        // dispatched, and the false returned below ends the main loop.
        FrameRead next = read_frame(input_);
        if (next.status == FrameRead::Status::frame && next.frame.kind == Frame::Kind::pcm) {
            // The run is added to cancels_ before the job is queued, so a Cancel read later can
            // refer to a run that is still waiting. Braced initialisers are evaluated left to
            // right.
            jobs_.send(Job{Job::Transcribe{m.run, cancels_.add(m.run), std::move(m.options), m.preview,
                                           std::move(next.frame.pcm)}});
            return true;
        }
        // Tells the two failures apart in the log: end of input or a frame of another kind gives
        // "(true)", a failed read gives "(false)".
        const bool read_ok = next.status != FrameRead::Status::error;
        plog::warn(std::string("speech helper: transcribe without audio (") + (read_ok ? "true" : "false") + ")");
        return false;
    }

    FrameInput input_;
    Sender<Job> jobs_;
    // Holds a value from LiveStart until LiveEnd, LiveAbort or shutdown().
    std::optional<Sender<LiveMsg>> live_;
    RunCancels cancels_;
};

} // namespace

int helper_main() {
    // Comes first, so that nothing started later can print into the frame stream.
    const int protocol_fd = take_protocol_output();
    if (protocol_fd < 0) {
        // The logger is not set up yet, so the text is written directly; the size minus one leaves
        // out the terminating NUL.
        static const char msg[] = "speech helper: could not set up stdout\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        return 2;
    }
    // A closed pipe to the application must show up as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Shared, because both this function and the Worker on its own thread write frames through it.
    auto writer = std::make_shared<ProtocolWriter>(protocol_fd);

    // Static, so the pointer given to set_logger stays valid until the process exits. The logger
    // and its level are set before the library gets its callback, which logs through them.
    static plog::StderrLog logger;
    plog::set_logger(&logger);
    plog::set_max_level(plog::level_from_env());
    velora_log_set(velora::logging::log_trampoline, nullptr);

    auto [job_sender, job_receiver] = make_channel<Job>();

    std::thread worker;
    // The std::thread constructor throws when no thread can be started. _exit skips destructors
    // and exit handlers, hence the explicit flush.
    try {
        worker = std::thread(worker_thread, Worker(writer), std::move(job_receiver));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "spawn worker: %s\n", e.what());
        std::fflush(stderr);
        ::_exit(101);
    }

    // Sent once the worker thread exists and before the first command is read.
    send(*writer, FromHelper{FromHelper::Ready{k_engine_banner}});

    MainLoop loop(std::move(job_sender));
    loop.run();
    loop.shutdown();
    // The worker shares the writer and may still send frames until it returns, so the descriptor
    // is closed only after the join.
    worker.join();
    ::close(protocol_fd);
    return 0;
}

} // namespace vorn
