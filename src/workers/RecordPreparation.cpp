#include "workers/RecordPreparation.h"

#include <memory>
#include <string>

#include "shared/Deadline.h"
#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "workers/WorkerPool.h"

namespace {

constexpr PoolLimits kPreparationLimits{2, 2, 1, 1024};

class Preparation final : public PoolJob {
public:
  explicit Preparation(const char* fileName) : fileName_(fileName) {}

  bool Attempt(const AttemptControl& control) const override {
    PrepareMessageRecords(fileName_, [&] { return control.Stopping(); });
    return false;
  }

  std::size_t Bytes() const override { return sizeof(*this); }

private:
  const char* const fileName_;
};

WorkerPool& PreparationPool() {
  static WorkerPool pool(kPreparationLimits);
  return pool;
}

}  // namespace

void PrepareRecordFilesAhead() {
  // The file a forward stores into first, then the one a reply stores into.
  for (const char* fileName : {ReplyIdFile, RecallIdFile}) {
    PreparationPool().Queue(fileName, std::make_shared<const Preparation>(fileName), 1);
  }
}

void StopPreparingRecordFiles(const Deadline& deadline) { PreparationPool().Stop(deadline.LeftMs()); }
