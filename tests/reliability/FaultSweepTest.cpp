// A fault sweep over whole makes: for each profile, every request the job sends is made to
// fail once (and every write once more to write short), and each run is checked against what
// the job must do for a failure at that point.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "make/MakeJob.h"
#include "make/Messages.h"
#include "tests/support/FakeStorageLayer.h"
#include "tests/support/RecordingSink.h"

namespace quarvel {
namespace {

using testing::FakeCard;
using testing::FakeRequest;
using testing::FakeStorageLayer;
using testing::RecordingSink;

// The card the job is pointed at. kOtherCard is attached to the same fake but never put in the
// drive list, so any write that reaches it shows up in MakeRun::otherCardWritten.
constexpr char kCard[] = "/dev/sdb";
constexpr char kOtherCard[] = "/dev/sdc";

// Where in the job a request was sent.
enum class Phase { Checks, InitDisk, Format, WriteSlot, Release };

// Pairs each step the job announces with the number of requests the fake had seen at that moment,
// so a request index can later be mapped back to the step it fell in. storage must be set before
// the job runs, because OnStep dereferences it.
struct PhaseRecorder final : JobProgress {
  void SetPosition(int position) override { positions.push_back(position); }
  void OnStep(std::string_view description) override {
    // The current request count is the index of the first request made within this step. PlaceOf
    // takes the last mark whose index is at most the request's index.
    marks.push_back({storage->Requests().size(), std::string(description)});
  }
  FakeStorageLayer* storage = nullptr;
  std::vector<int> positions;
  std::vector<std::pair<std::size_t, std::string>> marks;  // request index where a step began
};

// Everything one OnMake call leaves behind, copied out of the fake, the sink and the recorder
// before they go out of scope at the end of MakeOnce.
struct MakeRun {
  MakeOutcome outcome;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  std::vector<std::string> deviceErrors;
  std::vector<FakeRequest> requests;
  std::vector<std::pair<std::size_t, std::string>> marks;
  // Handles still open after OnMake returned. Judge requires zero for every run, whatever its
  // outcome.
  std::size_t openHandles;
  std::vector<std::string> violations;
  bool otherCardWritten;
  bool imagesUnchanged;
  std::vector<std::uint8_t> bootArea;  // card sectors 0 .. 8192
  // Whether the card was locked at the moment the success message arrived, not at the end of the
  // run.
  bool locked;
};

// In the sweep exactly one of the two is set. failAt makes the request with that index fail with
// EIO, and shortAt makes the write with that index come back short.
struct Fault {
  std::optional<std::size_t> failAt;
  std::optional<std::size_t> shortAt;
};

// Creates one image file per slot of the profile, stores its path in the request for that slot's
// role, and returns the files so that MakeOnce can later check they were left unchanged. The boot
// image is 3*1024*512+100 = 1,572,964 bytes, 100 bytes past a whole number of 512-byte sectors.
// Every other image is 17,000 bytes.
std::map<std::string, std::vector<std::uint8_t>> ImagesFor(BoardProfile profile, MakeRequest& request) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::uint8_t fill = 0x11;
  for (const ImageSlot& slot : InfoOf(profile).slots) {
    const std::string path = "/data/" + std::string(RoleName(slot.role));
    std::vector<std::uint8_t> bytes(slot.role == ImageRole::Boot ? 3 * 1024 * 512 + 100 : 17000);
    // Each file's pattern starts at its own fill value and repeats every 251 bytes. For example,
    // the first file runs 0x11, 0x12, ... and the second 0x22, 0x23, ...; the fill wraps around
    // within a byte.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i % 251);
    fill = static_cast<std::uint8_t>(fill + 0x11);
    files[path] = bytes;
    request.paths[slot.role] = path;
  }
  return files;
}

// Builds a fresh fake for each call: two 512 MiB cards and the profile's image files. It then arms
// the fault, runs OnMake once and collects the result. Because the setup is identical every time,
// a fault index taken from the reference run's request list names the same request in the faulty
// run, up to the point of the fault.
MakeRun MakeOnce(BoardProfile profile, const Fault& fault) {
  FakeStorageLayer storage;
  FakeCard card;
  card.sizeBytes = 512ULL << 20;
  storage.AddCard(kCard, card);
  storage.AddCard(kOtherCard, card);
  MakeRequest request;
  request.profile = profile;
  request.format.volumeId = 0x1234ABCD;
  const auto files = ImagesFor(profile, request);
  for (const auto& [path, bytes] : files) storage.AddFile(path, bytes);

  DriveListModel list;
  // Only kCard is listed and selected. identities maps its path to the identity the fake reports
  // for it.
  list.AddString(kCard);
  list.SetCurSel(0);
  CardIdentities identities{{kCard, storage.Card(kCard).identity}};
  CardHandles handles;
  RecordingSink sink;
  bool lockedAtSuccess = false;
  // The lock is sampled inside the message callback. The state after OnMake returns could not tell
  // whether the card was held while the success box was open.
  sink.onMessage = [&](std::string_view text) {
    if (text == messages::kMakeSuccess) lockedAtSuccess = storage.IsLocked(kCard);
  };
  PhaseRecorder progress;
  progress.storage = &storage;
  // Faults are armed after all setup and before OnMake, on the request index as the fake counts
  // it.
  if (fault.failAt) storage.FailRequest(*fault.failAt, EIO);
  if (fault.shortAt) storage.ShortWriteAt(*fault.shortAt);

  MakeRun run;
  run.outcome = OnMake(MakeContext{storage, sink, progress, list, identities, handles}, request);
  run.messages = sink.messages;
  run.errors = sink.errors;
  run.deviceErrors = sink.deviceErrors;
  run.requests = storage.Requests();
  run.marks = progress.marks;
  run.openHandles = storage.OpenHandleCount();
  run.violations = storage.Violations();
  // Any written range on the unchosen card counts, however small.
  run.otherCardWritten = !storage.Card(kOtherCard).bytes.WrittenRanges().empty();
  run.imagesUnchanged = true;
  // One changed or missing file is enough to clear the flag.
  for (const auto& [path, bytes] : files) run.imagesUnchanged &= storage.File(path) == bytes;
  // The first 8192 sectors of 512 bytes (4 MiB) of the chosen card. On a plain success Judge
  // compares them with the reference run.
  run.bootArea = storage.Card(kCard).bytes.Read(0, 8192 * 512);
  run.locked = lockedAtSuccess;
  return run;
}

// slot is set only for a Checks request about a known image path and for a WriteSlot request; it
// is nullptr everywhere else.
struct Place {
  Phase phase;
  const ImageSlot* slot = nullptr;
};

// The phase of request `index` of a fault-free run, from the steps the job announced.
Place PlaceOf(const MakeRun& reference, BoardProfile profile, std::size_t index) {
  // Keeps the last announced step whose first request index is at most index. For example, with
  // marks (0, "Checking…"), (5, "Partitioning…") and (9, "Formatting…"), index 7 gives
  // "Partitioning…", which maps to InitDisk.
  std::string step;
  for (const auto& [at, description] : reference.marks) {
    if (at <= index) step = description;
  }
  // Requests made before any step was announced are counted as checks too. The slot is found by
  // matching the request's path against the /data/<role> paths that ImagesFor created.
  if (step.empty() || step.rfind("Checking", 0) == 0) {
    // Open checks: which slot's file is this request about?
    for (const ImageSlot* slot : OpenChecksOf(profile)) {
      if (reference.requests[index].path == "/data/" + std::string(RoleName(slot->role))) {
        return {Phase::Checks, slot};
      }
    }
    return {Phase::Checks, nullptr};
  }
  if (step.rfind("Partitioning", 0) == 0) return {Phase::InitDisk, nullptr};
  if (step.rfind("Formatting", 0) == 0) return {Phase::Format, nullptr};
  // A write step is recognised only by its exact text "Writing <role> at sector <startSector>".
  // Any other description falls through to Release.
  for (const ImageSlot& slot : InfoOf(profile).slots) {
    if (step == "Writing " + std::string(RoleName(slot.role)) + " at sector " +
                    std::to_string(slot.startSector)) {
      return {Phase::WriteSlot, &slot};
    }
  }
  return {Phase::Release, nullptr};
}

// Requests whose failure the job is meant to pass over.
bool PassedOver(const FakeRequest& r, Phase phase, bool isWipe) {
  if (r.op == "Close" || r.op == "DropCachedData" || r.op == "UnlockVolume") return true;
  if (phase == Phase::InitDisk && (r.op == "LockVolume" || r.op == "DismountVolume" || isWipe)) return true;
  return false;
}

// Checks one faulty run; returns what was wrong, or nothing.
std::string Judge(const MakeRun& reference, const MakeRun& run, BoardProfile profile, std::size_t index,
                  bool shortWrite) {
  // Builds the messages and the outcome the job owes for a fault on request index of the reference
  // run, then appends a note for every mismatch. An empty result means the fault was handled.
  std::ostringstream wrong;
  const FakeRequest& r = reference.requests[index];
  Place place = PlaceOf(reference, profile, index);
  // Requests after the last write step that are not part of a write belong to the release.
  if (place.phase == Phase::WriteSlot && index > 0) {
    std::size_t lastImageClose = 0;
    for (std::size_t i = 0; i < reference.requests.size(); ++i) {
      if (reference.requests[i].target == "image" && reference.requests[i].op == "Close") lastImageClose = i;
    }
    if (index > lastImageClose) place.phase = Phase::Release;
  }
  // The wipe is a 512-byte write at offset 0 while partitioning.
  const bool isWipe = r.op == "Write" && r.offset == 0 && r.size == 512 && place.phase == Phase::InitDisk;
  const bool success = run.outcome == MakeOutcome::Succeeded;
  const bool successFormatFailed = run.outcome == MakeOutcome::SucceededButFormatFailed;
  const std::string successText(messages::kMakeSuccess);

  std::vector<std::string> expected;
  MakeOutcome expectedOutcome = MakeOutcome::Succeeded;
  if (!shortWrite && PassedOver(r, place.phase, isWipe)) {
    expected = {successText};
  } else if (shortWrite && isWipe) {
    expected = {successText};
  } else {
    switch (place.phase) {
      case Phase::Checks:
        expected = {std::string(place.slot ? place.slot->openFailureMessage : "?")};
        expectedOutcome = MakeOutcome::CheckFailed;
        break;
      case Phase::InitDisk:
        expected = {std::string(messages::kInitDiskFail)};
        expectedOutcome = MakeOutcome::InitDiskFailed;
        break;
      case Phase::Format:
        expected = {std::string(messages::kFormatFail), successText};
        expectedOutcome = MakeOutcome::SucceededButFormatFailed;
        break;
      case Phase::WriteSlot:
        // A failed read or size query on the image file must be raised: no job message, exactly
        // one error box (checked below). Any other failure during a write step gets that slot's
        // own write-failure message.
        if (r.target == "image" && (r.op == "Read" || r.op == "GetFileSize")) {
          expected = {};  // raised: the error box, no message of the job
          expectedOutcome = MakeOutcome::Raised;
        } else {
          expected = {std::string(place.slot->writeFailureMessage)};
          expectedOutcome = MakeOutcome::WriteFailed;
        }
        break;
      // A fault in the release must be absorbed, and the job still reports plain success.
      case Phase::Release:
        expected = {successText};
        break;
    }
  }
  if (run.messages != expected) {
    wrong << "messages [";
    for (const auto& m : run.messages) wrong << m << ";";
    wrong << "] expected [";
    for (const auto& m : expected) wrong << m << ";";
    wrong << "] ";
  }
  // The outcome is printed as its integer value.
  if (run.outcome != expectedOutcome) wrong << "outcome " << static_cast<int>(run.outcome) << " ";
  if (expectedOutcome == MakeOutcome::Raised && run.errors.size() != 1) wrong << "no error box ";
  const bool lockRefused = r.op == "LockVolume" && !shortWrite;  // the fake then holds no lock
  if ((success || successFormatFailed) && !run.locked && !lockRefused) wrong << "card not held while the success box was open ";
  // Only a full success must leave the boot area identical to the fault-free card. A success whose
  // format failed is exempt.
  if (success && run.bootArea != reference.bootArea) wrong << "success with a boot area unlike the fault-free card ";
  // These last checks hold for every run, whatever the outcome.
  if (run.openHandles != 0) wrong << run.openHandles << " handles left open ";
  if (!run.violations.empty()) wrong << "violation: " << run.violations.front() << " ";
  if (run.otherCardWritten) wrong << "wrote to a card that was not chosen ";
  if (!run.imagesUnchanged) wrong << "an image file changed ";
  return wrong.str();
}

// For each profile, a fault-free reference run must succeed and close all handles. Then each of
// its requests is failed once, and each Write is also shortened once, every fault in a fresh run.
// All mismatches are gathered and printed before a single final expectation, so one unhandled
// fault does not stop the sweep.
TEST(FaultSweep, EveryFaultOfEveryProfileIsHandled) {
  std::size_t tried = 0;
  std::vector<std::string> unhandled;
  for (const ProfileInfo& profile : AllProfiles()) {
    const MakeRun reference = MakeOnce(profile.profile, Fault{});
    ASSERT_EQ(reference.outcome, MakeOutcome::Succeeded) << profile.cliName;
    ASSERT_EQ(reference.openHandles, 0u);
    for (std::size_t i = 0; i < reference.requests.size(); ++i) {
      const FakeRequest& r = reference.requests[i];
      std::vector<std::pair<Fault, bool>> faults;
      // ListVolumes, GetDriveType and HoldsSystemFiles are never made to fail. Only writes get the
      // short variant.
      if (r.op != "ListVolumes" && r.op != "GetDriveType" && r.op != "HoldsSystemFiles") {
        faults.push_back({Fault{i, std::nullopt}, false});
      }
      if (r.op == "Write") faults.push_back({Fault{std::nullopt, i}, true});
      for (const auto& [fault, isShort] : faults) {
        ++tried;
        const MakeRun run = MakeOnce(profile.profile, fault);
        const std::string wrong = Judge(reference, run, profile.profile, i, isShort);
        if (!wrong.empty()) {
          unhandled.push_back(std::string(profile.cliName) + " request " + std::to_string(i) + " " +
                              r.op + "(" + r.target + ")" + (isShort ? " short" : " failed") +
                              ": " + wrong);
        }
      }
    }
  }
  std::cout << "fault sweep: " << tried << " faults tried, " << tried - unhandled.size()
            << " handled as expected, unhandled: " << unhandled.size() << std::endl;
  for (const auto& u : unhandled) std::cout << "  " << u << std::endl;
  EXPECT_TRUE(unhandled.empty());
}

}  // namespace
}  // namespace quarvel
