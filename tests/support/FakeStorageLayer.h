#pragma once
// A storage layer in memory for tests: cards and image files that live in the test, every
// request recorded in order, and any one request made to fail or to write short.

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/StorageLayer.h"

namespace quarvel::testing {

// A card's bytes, kept sparse in blocks so that a card of many GiB costs only what is written.
class SparseBytes {
 public:
  SparseBytes() = default;
  explicit SparseBytes(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const { return size_; }
  void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
  void Read(std::uint64_t offset, std::uint8_t* data, std::size_t n) const;
  std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t n) const;
  void Zero(std::uint64_t offset, std::uint64_t n);
  // Byte ranges ever written (coalesced per block), for "nothing outside" checks.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> WrittenRanges() const;

 private:
  static constexpr std::uint64_t kBlock = 64 * 1024;
  std::uint64_t size_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

struct FakeCard {
  std::uint64_t sizeBytes = 1ULL << 30;
  std::uint32_t sectorSize = 512;
  DriveType driveType = DriveType::Removable;
  BusType busType = BusType::Usb;
  bool mediumPresent = true;
  bool verify2Works = true;  // false: only the older medium check answers
  bool holdsSystemFiles = false;
  bool openFails = false;   // the query open fails with EACCES
  int propertyQueryError = 0;
  CardIdentity identity{};
  std::string model = "Fake Card";
  bool dropsWrites = false;  // reports writes as done but keeps nothing
  SparseBytes bytes;
};

struct FakeRequest {
  std::string op;
  DeviceHandle handle = kNoHandle;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string target;  // "volume", "drive", "image"... of an open handle
};

class FakeStorageLayer final : public StorageLayer {
 public:
  FakeCard& AddCard(const std::string& path, FakeCard card);
  FakeCard& Card(const std::string& path) { return cards_.at(path); }
  const FakeCard& Card(const std::string& path) const { return cards_.at(path); }
  void AddFile(const std::string& path, std::vector<std::uint8_t> bytes);
  void AddDirectory(const std::string& path) { directories_.insert(path); }
  const std::vector<std::uint8_t>& File(const std::string& path) const { return files_.at(path); }

  // Makes the request with this index (0-based, counting every request) fail with `error`.
  void FailRequest(std::size_t index, int error = EIO) { failAt_ = index; failError_ = error; }
  // Makes the n-th request (0-based) named `op` fail; several ops can be made to fail.
  void FailOp(const std::string& op, int error = EIO, int nth = 0) {
    failOps_[op] = {error, nth};
  }
  // Makes the Write request with this index write only half its bytes.
  void ShortWriteAt(std::size_t index) { shortAt_ = index; }
  void ClearFaults() {
    failAt_.reset();
    shortAt_.reset();
    failOps_.clear();
  }

  const std::vector<FakeRequest>& Requests() const { return requests_; }
  std::vector<std::string> Ops() const;
  std::size_t OpenHandleCount() const { return handles_.size(); }
  // Closing a handle twice or using a closed one; writes to anything but a card's drive.
  const std::vector<std::string>& Violations() const { return violations_; }
  bool IsLocked(const std::string& cardPath) const;

  // StorageLayer
  std::vector<std::string> ListVolumes() override;
  DriveType GetDriveType(const std::string& volumePath) override;
  bool HoldsSystemFiles(const std::string& volumePath) override;
  IoStatus OpenVolumeForQuery(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenVolumeForRead(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenVolume(const std::string& volumePath, DeviceHandle& out) override;
  IoStatus OpenPhysicalDrive(std::uint32_t diskNumber, DeviceHandle& out) override;
  IoStatus OpenImageFile(const std::string& path, DeviceHandle& out) override;
  IoStatus Close(DeviceHandle handle) override;
  IoStatus QueryStorageProperty(DeviceHandle volume, StorageDescriptor& out) override;
  IoStatus GetDeviceNumber(DeviceHandle volume, DeviceNumber& out) override;
  IoStatus CheckVerify2(DeviceHandle volume) override;
  IoStatus CheckVerify(DeviceHandle volume) override;
  IoStatus LockVolume(DeviceHandle volume) override;
  IoStatus DismountVolume(DeviceHandle volume) override;
  IoStatus UnlockVolume(DeviceHandle volume) override;
  IoStatus GetVolumeDiskExtents(DeviceHandle volume, DiskExtent& out) override;
  IoStatus GetCardIdentity(DeviceHandle volume, CardIdentity& out) override;
  IoStatus GetDriveGeometry(DeviceHandle drive, DiskGeometry& out) override;
  IoStatus GetDriveGeometryEx(DeviceHandle drive, DiskGeometryEx& out) override;
  IoStatus CreateDisk(DeviceHandle drive, const CreateDiskMbr& disk) override;
  IoStatus SetDriveLayout(DeviceHandle drive, const DriveLayout& layout) override;
  IoStatus UpdateProperties(DeviceHandle drive) override;
  IoStatus Write(DeviceHandle handle, std::uint64_t offset, const void* data, std::size_t size,
                 std::size_t& written) override;
  IoStatus Read(DeviceHandle handle, std::uint64_t offset, void* data, std::size_t size,
                std::size_t& got) override;
  IoStatus ZeroRange(DeviceHandle handle, std::uint64_t offset, std::uint64_t length) override;
  IoStatus Flush(DeviceHandle handle) override;
  IoStatus DropCachedData(DeviceHandle handle) override;
  IoStatus GetFileSize(DeviceHandle file, std::uint64_t& size) override;
  std::string ErrorText(int error) override;
  int InvalidArgumentError() const override { return EINVAL; }

 private:
  enum class Kind { QueryVolume, ReadVolume, Volume, Drive, Image };
  struct Open {
    Kind kind;
    std::string path;
  };
  // Records the request and answers the injected fault for it, if any.
  IoStatus Enter(const std::string& op, DeviceHandle handle, const std::string& path = {},
                 std::uint64_t offset = 0, std::uint64_t size = 0);
  Open* Find(DeviceHandle handle, const std::string& op);
  FakeCard* CardOf(DeviceHandle handle, const std::string& op);
  DeviceHandle NewHandle(Kind kind, const std::string& path);

  std::map<std::string, FakeCard> cards_;
  std::vector<std::string> cardOrder_;
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::set<std::string> directories_;
  std::map<DeviceHandle, Open> handles_;
  std::set<DeviceHandle> closed_;
  std::map<std::string, DeviceHandle> locks_;  // card path -> volume handle holding the lock
  DeviceHandle next_ = 1;
  std::vector<FakeRequest> requests_;
  std::vector<std::string> violations_;
  std::optional<std::size_t> failAt_;
  int failError_ = EIO;
  std::optional<std::size_t> shortAt_;
  std::map<std::string, std::pair<int, int>> failOps_;  // op -> (error, nth)
  std::map<std::string, int> opCounts_;
};

}  // namespace quarvel::testing
