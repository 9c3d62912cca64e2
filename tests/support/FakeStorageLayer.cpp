/*
 * Implements an in-memory storage layer for tests. Cards live in a map keyed by path, and their
 * order of addition is kept apart because that order is the disk number used by OpenPhysicalDrive
 * and GetVolumeDiskExtents. Most requests first go through Enter, which records them and applies
 * any injected fault, then look up their handle with Find or CardOf, which log a violation for a
 * handle that is not open. Handles are increasing numbers tied to a kind and a path; only drive
 * handles may be written or zeroed. Card bytes are kept sparse in 64 KiB blocks by SparseBytes.
 */
#include "tests/support/FakeStorageLayer.h"

#include <algorithm>
#include <cstring>

#include "storage/MbrWriter.h"

namespace quarvel::testing {

// Splits the copy at 64 KiB block boundaries and allocates a zero-filled block on first touch. For
// example, a 1,000-byte write at offset 65,000 puts 536 bytes at the end of block 0 and 464 at the
// start of block 1.
void SparseBytes::Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const std::uint64_t block = offset / kBlock;
    const std::uint64_t within = offset % kBlock;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBlock - within));
    auto& bytes = blocks_[block];
    if (bytes.empty()) bytes.assign(kBlock, 0);
    std::memcpy(bytes.data() + within, data, take);
    offset += take;
    data += take;
    n -= take;
  }
}

// Walks the same block split as Write; blocks never written read back as zeros, so a fresh card
// reads all zero.
void SparseBytes::Read(std::uint64_t offset, std::uint8_t* data, std::size_t n) const {
  while (n > 0) {
    const std::uint64_t block = offset / kBlock;
    const std::uint64_t within = offset % kBlock;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBlock - within));
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      std::memset(data, 0, take);
    } else {
      std::memcpy(data, it->second.data() + within, take);
    }
    offset += take;
    data += take;
    n -= take;
  }
}

std::vector<std::uint8_t> SparseBytes::Read(std::uint64_t offset, std::size_t n) const {
  std::vector<std::uint8_t> out(n);
  Read(offset, out.data(), n);
  return out;
}

// Whole aligned blocks inside the range are dropped from the map, so they read as zero and leave
// WrittenRanges. A partial block is zeroed only if it already exists, so zeroing never allocates.
// For 100,000 bytes at offset 0, block 0 is erased, and the first 34,464 bytes of block 1 are
// overwritten only if block 1 was written before.
void SparseBytes::Zero(std::uint64_t offset, std::uint64_t n) {
  const std::vector<std::uint8_t> zeros(kBlock, 0);
  while (n > 0) {
    const std::uint64_t within = offset % kBlock;
    const std::uint64_t take = std::min<std::uint64_t>(n, kBlock - within);
    if (within == 0 && take == kBlock) {
      blocks_.erase(offset / kBlock);
    } else if (blocks_.count(offset / kBlock) != 0) {
      Write(offset, zeros.data(), static_cast<std::size_t>(take));
    }
    offset += take;
    n -= take;
  }
}

// Relies on the map visiting blocks in ascending order to merge neighbours. Ranges are whole
// blocks, so a 512-byte write at 0 reports [0, 65536), and a block written with zeros still
// counts.
std::vector<std::pair<std::uint64_t, std::uint64_t>> SparseBytes::WrittenRanges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [block, bytes] : blocks_) {
    (void)bytes;
    const std::uint64_t begin = block * kBlock;
    if (!ranges.empty() && ranges.back().second == begin) {
      ranges.back().second = begin + kBlock;
    } else {
      ranges.emplace_back(begin, begin + kBlock);
    }
  }
  return ranges;
}

// Identity fields left at zero get defaults: the size comes from the card, and the device number
// is 0x800 plus 16 for each card already added, so the second card gets 0x810. Any bytes in the
// passed card are replaced by a fresh sparse store of sizeBytes.
FakeCard& FakeStorageLayer::AddCard(const std::string& path, FakeCard card) {
  if (card.identity.sizeBytes == 0) card.identity.sizeBytes = card.sizeBytes;
  if (card.identity.deviceNumber == 0) card.identity.deviceNumber = 0x800 + cardOrder_.size() * 16;
  card.bytes = SparseBytes(card.sizeBytes);
  cardOrder_.push_back(path);
  // The returned reference stays valid as more cards are added, since std::map does not move its
  // elements.
  return cards_[path] = std::move(card);
}

void FakeStorageLayer::AddFile(const std::string& path, std::vector<std::uint8_t> bytes) {
  files_[path] = std::move(bytes);
}

std::vector<std::string> FakeStorageLayer::Ops() const {
  std::vector<std::string> ops;
  for (const auto& r : requests_) ops.push_back(r.op);
  return ops;
}

bool FakeStorageLayer::IsLocked(const std::string& cardPath) const {
  return locks_.count(cardPath) != 0;
}

// index is this request's position in requests_, the number that FailRequest compares against. An
// index fault is checked before a per-op fault. The per-op count is read before it is incremented,
// and it rises even for failed requests, so FailOp(op, e, 1) fails the second request of that op
// whatever happened to the first.
IoStatus FakeStorageLayer::Enter(const std::string& op, DeviceHandle handle,
                                 const std::string& path, std::uint64_t offset,
                                 std::uint64_t size) {
  const std::size_t index = requests_.size();
  std::string target;
  if (auto it = handles_.find(handle); it != handles_.end()) {
    // Indexed by Kind's declaration order, so the two lists must stay in step.
    static const char* const kKinds[] = {"query-volume", "read-volume", "volume", "drive", "image"};
    target = kKinds[static_cast<int>(it->second.kind)];
  }
  requests_.push_back({op, handle, path, offset, size, target});
  const int nth = opCounts_[op]++;
  if (failAt_ && *failAt_ == index) return IoStatus::Failure(failError_);
  if (auto it = failOps_.find(op); it != failOps_.end() && it->second.second == nth) {
    return IoStatus::Failure(it->second.first);
  }
  return IoStatus::Success();
}

// A handle that was never opened, or was already closed, is logged as a violation and answered
// with null; callers turn that into EBADF.
FakeStorageLayer::Open* FakeStorageLayer::Find(DeviceHandle handle, const std::string& op) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    violations_.push_back(op + " on a handle that is not open");
    return nullptr;
  }
  return &it->second;
}

// Image handles have no entry in cards_, so this yields null for them without logging a violation.
FakeCard* FakeStorageLayer::CardOf(DeviceHandle handle, const std::string& op) {
  Open* open = Find(handle, op);
  if (open == nullptr) return nullptr;
  auto it = cards_.find(open->path);
  return it == cards_.end() ? nullptr : &it->second;
}

// Numbers start at 1 and are never reused, which lets Close tell a double close from an unknown
// handle.
DeviceHandle FakeStorageLayer::NewHandle(Kind kind, const std::string& path) {
  const DeviceHandle h = next_++;
  handles_[h] = Open{kind, path};
  return h;
}

// Recorded without going through Enter, so it cannot be made to fail and is not counted per op,
// though it still takes up a request index.
std::vector<std::string> FakeStorageLayer::ListVolumes() {
  requests_.push_back({"ListVolumes", kNoHandle, {}, 0, 0, {}});
  return cardOrder_;
}

// Like ListVolumes, recorded without any fault check; an unknown path answers Other.
DriveType FakeStorageLayer::GetDriveType(const std::string& volumePath) {
  requests_.push_back({"GetDriveType", kNoHandle, volumePath, 0, 0, {}});
  auto it = cards_.find(volumePath);
  return it == cards_.end() ? DriveType::Other : it->second.driveType;
}

bool FakeStorageLayer::HoldsSystemFiles(const std::string& volumePath) {
  requests_.push_back({"HoldsSystemFiles", kNoHandle, volumePath, 0, 0, {}});
  auto it = cards_.find(volumePath);
  return it != cards_.end() && it->second.holdsSystemFiles;
}

IoStatus FakeStorageLayer::OpenVolumeForQuery(const std::string& volumePath, DeviceHandle& out) {
  if (auto s = Enter("OpenVolumeForQuery", kNoHandle, volumePath); !s) return s;
  auto it = cards_.find(volumePath);
  if (it == cards_.end()) return IoStatus::Failure(ENOENT);
  // openFails affects only this query open.
  if (it->second.openFails) return IoStatus::Failure(EACCES);
  out = NewHandle(Kind::QueryVolume, volumePath);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::OpenVolumeForRead(const std::string& volumePath, DeviceHandle& out) {
  if (auto s = Enter("OpenVolumeForRead", kNoHandle, volumePath); !s) return s;
  auto it = cards_.find(volumePath);
  if (it == cards_.end()) return IoStatus::Failure(ENOENT);
  // A missing medium blocks only the read open; OpenVolume below still succeeds for the same card.
  if (!it->second.mediumPresent) return IoStatus::Failure(ENOMEDIUM);
  out = NewHandle(Kind::ReadVolume, volumePath);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::OpenVolume(const std::string& volumePath, DeviceHandle& out) {
  if (auto s = Enter("OpenVolume", kNoHandle, volumePath); !s) return s;
  if (cards_.find(volumePath) == cards_.end()) return IoStatus::Failure(ENOENT);
  out = NewHandle(Kind::Volume, volumePath);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::OpenPhysicalDrive(std::uint32_t diskNumber, DeviceHandle& out) {
  if (auto s = Enter("OpenPhysicalDrive", kNoHandle, std::to_string(diskNumber)); !s) return s;
  // The disk number is the card's position in order of addition, the same value
  // GetVolumeDiskExtents reports.
  if (diskNumber >= cardOrder_.size()) return IoStatus::Failure(ENOENT);
  out = NewHandle(Kind::Drive, cardOrder_[diskNumber]);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::OpenImageFile(const std::string& path, DeviceHandle& out) {
  if (auto s = Enter("OpenImageFile", kNoHandle, path); !s) return s;
  // A directory is refused with EISDIR before the file lookup.
  if (directories_.count(path) != 0) return IoStatus::Failure(EISDIR);
  if (files_.find(path) == files_.end()) return IoStatus::Failure(ENOENT);
  out = NewHandle(Kind::Image, path);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::Close(DeviceHandle handle) {
  // A close that reports an error still gives the handle back, as the system's does.
  const IoStatus status = Enter("Close", handle);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    violations_.push_back(closed_.count(handle) ? "handle closed twice" : "closing an unknown handle");
    return IoStatus::Failure(EBADF);
  }
  // Every lock held by the closed handle is released along with it.
  for (auto lock = locks_.begin(); lock != locks_.end();) {
    lock = lock->second == handle ? locks_.erase(lock) : std::next(lock);
  }
  handles_.erase(it);
  // closed_ keeps every closed number, so a second Close is reported as a double close rather than
  // an unknown handle.
  closed_.insert(handle);
  return status;
}

IoStatus FakeStorageLayer::QueryStorageProperty(DeviceHandle volume, StorageDescriptor& out) {
  if (auto s = Enter("QueryStorageProperty", volume); !s) return s;
  FakeCard* card = CardOf(volume, "QueryStorageProperty");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  // propertyQueryError is checked after the handle, so a handle that is not open still gets EBADF.
  if (card->propertyQueryError != 0) return IoStatus::Failure(card->propertyQueryError);
  out.busType = card->busType;
  out.removableMedia = card->driveType == DriveType::Removable;
  out.model = card->model;
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::GetDeviceNumber(DeviceHandle volume, DeviceNumber& out) {
  if (auto s = Enter("GetDeviceNumber", volume); !s) return s;
  if (CardOf(volume, "GetDeviceNumber") == nullptr) return IoStatus::Failure(EBADF);
  // Every card answers this same fixed value; only the handle is checked.
  out = DeviceNumber{7, 0, 0};
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::CheckVerify2(DeviceHandle volume) {
  if (auto s = Enter("CheckVerify2", volume); !s) return s;
  FakeCard* card = CardOf(volume, "CheckVerify2");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  // A card without verify2Works answers ENOTTY before its medium is looked at, leaving CheckVerify
  // as the only check that reports ENOMEDIUM for it.
  if (!card->verify2Works) return IoStatus::Failure(ENOTTY);
  return card->mediumPresent ? IoStatus::Success() : IoStatus::Failure(ENOMEDIUM);
}

IoStatus FakeStorageLayer::CheckVerify(DeviceHandle volume) {
  if (auto s = Enter("CheckVerify", volume); !s) return s;
  FakeCard* card = CardOf(volume, "CheckVerify");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  return card->mediumPresent ? IoStatus::Success() : IoStatus::Failure(ENOMEDIUM);
}

IoStatus FakeStorageLayer::LockVolume(DeviceHandle volume) {
  if (auto s = Enter("LockVolume", volume); !s) return s;
  Open* open = Find(volume, "LockVolume");
  if (open == nullptr) return IoStatus::Failure(EBADF);
  // One lock per card path: a second LockVolume on the same card fails with EBUSY, even from the
  // handle that holds it.
  if (locks_.count(open->path) != 0) return IoStatus::Failure(EBUSY);
  locks_[open->path] = volume;
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::DismountVolume(DeviceHandle volume) {
  if (auto s = Enter("DismountVolume", volume); !s) return s;
  return Find(volume, "DismountVolume") ? IoStatus::Success() : IoStatus::Failure(EBADF);
}

IoStatus FakeStorageLayer::UnlockVolume(DeviceHandle volume) {
  if (auto s = Enter("UnlockVolume", volume); !s) return s;
  Open* open = Find(volume, "UnlockVolume");
  if (open == nullptr) return IoStatus::Failure(EBADF);
  auto it = locks_.find(open->path);
  // Only the handle that took the lock may release it; any other handle gets ENOLCK.
  if (it == locks_.end() || it->second != volume) return IoStatus::Failure(ENOLCK);
  locks_.erase(it);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::GetVolumeDiskExtents(DeviceHandle volume, DiskExtent& out) {
  if (auto s = Enter("GetVolumeDiskExtents", volume); !s) return s;
  Open* open = Find(volume, "GetVolumeDiskExtents");
  if (open == nullptr) return IoStatus::Failure(EBADF);
  auto pos = std::find(cardOrder_.begin(), cardOrder_.end(), open->path);
  // The whole card is reported as one extent starting at offset 0.
  out.diskNumber = static_cast<std::uint32_t>(pos - cardOrder_.begin());
  out.startingOffset = 0;
  out.extentLength = static_cast<std::int64_t>(cards_.at(open->path).sizeBytes);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::GetCardIdentity(DeviceHandle volume, CardIdentity& out) {
  if (auto s = Enter("GetCardIdentity", volume); !s) return s;
  FakeCard* card = CardOf(volume, "GetCardIdentity");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  out = card->identity;
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::GetDriveGeometry(DeviceHandle drive, DiskGeometry& out) {
  if (auto s = Enter("GetDriveGeometry", drive); !s) return s;
  FakeCard* card = CardOf(drive, "GetDriveGeometry");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  out = FlashGeometry(card->sizeBytes, card->sectorSize, kMediaTypeRemovable);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::GetDriveGeometryEx(DeviceHandle drive, DiskGeometryEx& out) {
  if (auto s = Enter("GetDriveGeometryEx", drive); !s) return s;
  FakeCard* card = CardOf(drive, "GetDriveGeometryEx");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  out.geometry = FlashGeometry(card->sizeBytes, card->sectorSize, kMediaTypeRemovable);
  // The exact size is reported apart from the geometry, whose product can fall short of it, e.g.
  // 8,587,192,320 bytes for an 8 GiB card in the InitDisk test.
  out.diskSize = static_cast<std::int64_t>(card->sizeBytes);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::CreateDisk(DeviceHandle drive, const CreateDiskMbr& disk) {
  if (auto s = Enter("CreateDisk", drive); !s) return s;
  FakeCard* card = CardOf(drive, "CreateDisk");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  // Puts the empty MBR built for this request at offset 0.
  const auto sector = BuildEmptyMbr(disk, card->sectorSize);
  card->bytes.Write(0, sector.data(), sector.size());
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::SetDriveLayout(DeviceHandle drive, const DriveLayout& layout) {
  if (auto s = Enter("SetDriveLayout", drive); !s) return s;
  FakeCard* card = CardOf(drive, "SetDriveLayout");
  if (card == nullptr) return IoStatus::Failure(EBADF);
  // An invalid layout fails with ValidateLayout's error and leaves sector 0 as it was.
  if (int e = ValidateLayout(layout, card->sectorSize, card->sizeBytes); e != 0) {
    return IoStatus::Failure(e);
  }
  const auto sector = BuildMbr(layout, card->sectorSize);
  // Overwrites sector 0 whole, so whatever CreateDisk wrote, signature included, is replaced.
  card->bytes.Write(0, sector.data(), sector.size());
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::UpdateProperties(DeviceHandle drive) {
  if (auto s = Enter("UpdateProperties", drive); !s) return s;
  return CardOf(drive, "UpdateProperties") ? IoStatus::Success() : IoStatus::Failure(EBADF);
}

IoStatus FakeStorageLayer::Write(DeviceHandle handle, std::uint64_t offset, const void* data,
                                 std::size_t size, std::size_t& written) {
  written = 0;
  // Taken before Enter pushes the request, so it equals the request index that ShortWriteAt was
  // given.
  const std::size_t index = requests_.size();
  if (auto s = Enter("Write", handle, {}, offset, size); !s) return s;
  Open* open = Find(handle, "Write");
  if (open == nullptr) return IoStatus::Failure(EBADF);
  // Writes through volume, query or image handles are refused and logged, so tests can confirm
  // that the code under test wrote only through a card's drive.
  if (open->kind != Kind::Drive) {
    violations_.push_back("write to something that is not a card's drive: " + open->path);
    return IoStatus::Failure(EBADF);
  }
  FakeCard& card = cards_.at(open->path);
  std::size_t n = size;
  // A short write keeps half the bytes, rounded down, before the clip to the card's end.
  if (shortAt_ && *shortAt_ == index) n = size / 2;
  if (offset >= card.sizeBytes) return IoStatus::Failure(ENOSPC);
  // A write that runs past the end is clipped: 512 bytes starting 256 bytes before the end stores
  // 256 and succeeds with written 256. An offset at or past the end has already failed with
  // ENOSPC.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, card.sizeBytes - offset));
  // With dropsWrites, the count is still reported as written even though nothing is stored.
  if (!card.dropsWrites) card.bytes.Write(offset, static_cast<const std::uint8_t*>(data), n);
  written = n;
  // Only a write left with nothing to store fails; this happens when a short write halves a size
  // of 1 down to 0.
  if (n < size && n == 0) return IoStatus::Failure(ENOSPC);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::Read(DeviceHandle handle, std::uint64_t offset, void* data,
                                std::size_t size, std::size_t& got) {
  got = 0;
  if (auto s = Enter("Read", handle, {}, offset, size); !s) return s;
  Open* open = Find(handle, "Read");
  if (open == nullptr) return IoStatus::Failure(EBADF);
  auto* out = static_cast<std::uint8_t*>(data);
  // Image reads come from the file's vector; reading at or past its end succeeds with got 0, as at
  // an end of file.
  if (open->kind == Kind::Image) {
    const auto& file = files_.at(open->path);
    if (offset >= file.size()) return IoStatus::Success();
    got = static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size() - offset));
    std::memcpy(out, file.data() + offset, got);
    return IoStatus::Success();
  }
  // Card reads are accepted through any handle kind that names a card, and are clipped at the
  // card's end the same way.
  FakeCard& card = cards_.at(open->path);
  if (offset >= card.sizeBytes) return IoStatus::Success();
  got = static_cast<std::size_t>(std::min<std::uint64_t>(size, card.sizeBytes - offset));
  card.bytes.Read(offset, out, got);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::ZeroRange(DeviceHandle handle, std::uint64_t offset,
                                     std::uint64_t length) {
  if (auto s = Enter("ZeroRange", handle, {}, offset, length); !s) return s;
  Open* open = Find(handle, "ZeroRange");
  if (open == nullptr) return IoStatus::Failure(EBADF);
  if (open->kind != Kind::Drive) {
    violations_.push_back("zeroing something that is not a card's drive: " + open->path);
    return IoStatus::Failure(EBADF);
  }
  FakeCard& card = cards_.at(open->path);
  // Unlike Write, a range that runs past the end is refused whole with ENOSPC, and nothing is
  // zeroed.
  if (offset + length > card.sizeBytes) return IoStatus::Failure(ENOSPC);
  if (!card.dropsWrites) card.bytes.Zero(offset, length);
  return IoStatus::Success();
}

IoStatus FakeStorageLayer::Flush(DeviceHandle handle) {
  if (auto s = Enter("Flush", handle); !s) return s;
  return Find(handle, "Flush") ? IoStatus::Success() : IoStatus::Failure(EBADF);
}

IoStatus FakeStorageLayer::DropCachedData(DeviceHandle handle) {
  if (auto s = Enter("DropCachedData", handle); !s) return s;
  return Find(handle, "DropCachedData") ? IoStatus::Success() : IoStatus::Failure(EBADF);
}

IoStatus FakeStorageLayer::GetFileSize(DeviceHandle file, std::uint64_t& size) {
  if (auto s = Enter("GetFileSize", file); !s) return s;
  Open* open = Find(file, "GetFileSize");
  // Only image handles have a size here; any other handle fails with EBADF.
  if (open == nullptr || open->kind != Kind::Image) return IoStatus::Failure(EBADF);
  size = files_.at(open->path).size();
  return IoStatus::Success();
}

std::string FakeStorageLayer::ErrorText(int error) { return std::strerror(error); }

}  // namespace quarvel::testing
