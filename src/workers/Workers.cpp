#include "workers/Workers.h"

#include <windows.h>

#include "host/HostApi.h"
#include "storage/DataFiles.h"
#include "support/JsonDocument.h"
#include "support/TextHelpers.h"
#include "workers/Timings.h"
#include "workers/TrackedTimer.h"
#include "workers/WorkerPool.h"

const char* const RateLimitText = "接口调用超过频率限制";

namespace {

TrackedTimer EchoTimerThread;

constexpr const char* kJobSeparator = ":::";

void SendWithRetry(bool privateChat, const std::string& jobText) {
  // Target and reply-to are the last two fields; the content is everything
  // before them, so a content that itself holds the separator is sent whole.
  const std::size_t replyAt = jobText.rfind(kJobSeparator);
  if (replyAt == std::string::npos || replyAt == 0) return;
  const std::size_t targetAt = jobText.rfind(kJobSeparator, replyAt - 1);
  if (targetAt == std::string::npos) return;
  const std::string content = jobText.substr(0, targetAt);
  const std::size_t separatorLength = std::char_traits<char>::length(kJobSeparator);
  const std::string target = jobText.substr(targetAt + separatorLength, replyAt - targetAt - separatorLength);
  const std::string replyTo = jobText.substr(replyAt + separatorLength);

  JsonDocument reply;
  for (;;) {
    if (WorkersStopping()) return;
    reply.Parse(SendChatMessage(Host, privateChat, target, content, replyTo));
    if (!WorkerPause(PluginTimings().retryPauseMs)) return;
    if (reply.GetText("message") != RateLimitText) return;
  }
}

void Recall(bool privateChat, const std::string& jobText) {
  const std::vector<std::string> pieces = SplitText(jobText, ":", 2);
  if (pieces.size() < 2 || pieces[1].empty()) return;  // nothing to name the message by
  if (WorkersStopping()) return;
  if (privateChat) {
    Host.RecallPrivateMessage(pieces[0], pieces[1]);
  } else {
    Host.RecallGroupMessage(pieces[0], pieces[1]);
  }
}

void ForgetCapturedInteraction(int) { DeleteDataFile(EchoFile); }

}  // namespace

void GroupSendRetryWorker(const std::string& jobText) { SendWithRetry(false, jobText); }
void PrivateSendRetryWorker(const std::string& jobText) { SendWithRetry(true, jobText); }
void GroupRecallWorker(const std::string& jobText) { Recall(false, jobText); }
void PrivateRecallWorker(const std::string& jobText) { Recall(true, jobText); }

std::string SendJobText(const std::string& content, const std::string& target, const std::string& replyTo) {
  return content + kJobSeparator + target + kJobSeparator + replyTo;
}

void RestartEchoTimer() { EchoTimerThread.Restart(PluginTimings().echoCaptureMs, ForgetCapturedInteraction, 0); }

void StopBackgroundWork(unsigned timeoutMs) {
  const ULONGLONG started = GetTickCount64();
  auto left = [&]() -> unsigned {
    const ULONGLONG spent = GetTickCount64() - started;
    return spent >= timeoutMs ? 0u : static_cast<unsigned>(timeoutMs - spent);
  };
  EchoTimerThread.End();
  StopWorkers(left());
  EchoTimerThread.Stop(left());
}
