/*
 * Copies an image file onto the card's physical drive. WriteImage opens the image, reads the drive
 * geometry and rejects images larger than the card or reaching into the partition. It copies in
 * chunks of up to 1024 sectors, stamping a header checksum into the first chunk under
 * ShiftedChecksum, then flushes. When verifying, it reads each chunk back and compares it with a
 * digest of the bytes written. Read errors on the image file are thrown as HandlerError, while
 * drive failures return false.
 */
#include "make/SectorImageWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/CardLayout.h"
#include "storage/DeviceErrors.h"

namespace quarvel {
namespace {

// Closes an image file on every way out of the writer.
class OpenImage {
 public:
  OpenImage(StorageLayer& storage, DeviceHandle handle) : storage_(storage), handle_(handle) {}
  // The destructor also runs during unwinding, so a HandlerError from ReadChunk still closes the
  // image.
  ~OpenImage() { (void)storage_.Close(handle_); }
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;
  DeviceHandle handle() const { return handle_; }

 private:
  StorageLayer& storage_;
  DeviceHandle handle_;
};

void CloseAndForget(StorageLayer& storage, DeviceHandle& handle) {
  (void)storage.Close(handle);
  // A cleared handle makes each later WriteImage call for this drive return false at once.
  handle = kNoHandle;
}

[[noreturn]] void RaiseReadError(StorageLayer& storage, int error) {
  throw HandlerError(error, storage.ErrorText(error));
}

// A digest of a chunk as written, so the read-back compares with exactly those bytes.
std::uint64_t Digest(const std::uint8_t* data, std::size_t size) {
  // The length is folded into the seed; whole 8-byte words are mixed first, then any leftover
  // bytes one at a time.
  std::uint64_t h = 0xCBF29CE484222325ULL ^ size;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ULL;
  return h;
}

// Reads one chunk of the image; bytes past the end of the file are zero.
void ReadChunk(StorageLayer& storage, DeviceHandle image, std::uint64_t position,
               std::vector<std::uint8_t>& buffer, std::size_t bytes) {
  std::size_t got = 0;
  if (IoStatus s = storage.Read(image, position, buffer.data(), bytes, got); !s) {
    RaiseReadError(storage, s.error);
  }
  // Only the tail past what was read is cleared. A 1,000,000-byte image rounded up to 1954 sectors
  // of 512 bytes gets 448 zero bytes at the end of its last chunk.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
            buffer.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
}

void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

std::uint32_t HeaderChecksum(std::span<const std::uint8_t> firstChunk) {
  std::uint32_t sum = 0;
  const std::size_t end = std::min(firstChunk.size(), kChecksumEndByte);
  // The sum wraps at 2^32, but the most it can reach is 16372 bytes × 255 = 4,174,860.
  for (std::size_t i = kChecksumFirstByte; i < end; ++i) sum += firstChunk[i];
  return sum;
}

std::uint64_t GetDiskSectorCount(StorageLayer& storage, MessageSink& sink, DeviceHandle drive,
                                 std::uint64_t* sectorSize) {
  DiskGeometryEx geometry;
  if (IoStatus s = storage.GetDriveGeometryEx(drive, geometry); !s) {
    ReportDeviceError(storage, sink, s.error);
    return 0;
  }
  const std::uint64_t bytesPerSector = geometry.geometry.bytesPerSector;
  // A zero sector size returns 0 without storing it, so the caller's sectorSize stays 0.
  if (bytesPerSector == 0) return 0;
  if (sectorSize != nullptr) *sectorSize = bytesPerSector;
  return static_cast<std::uint64_t>(geometry.diskSize) / bytesPerSector;
}

bool WriteImage(StorageLayer& storage, MessageSink& sink, DeviceHandle& physicalDrive,
                const std::string& path, std::uint32_t startSector, PlacementRule placement,
                const ImageWriteOptions& options) {
  // An earlier failed slot may already have closed and cleared the drive.
  if (physicalDrive == kNoHandle) return false;

  DeviceHandle imageHandle = kNoHandle;
  if (!storage.OpenImageFile(path, imageHandle)) {
    CloseAndForget(storage, physicalDrive);
    return false;
  }
  OpenImage image(storage, imageHandle);

  std::uint64_t sectorSize = 0;
  const std::uint64_t diskSectors = GetDiskSectorCount(storage, sink, physicalDrive, &sectorSize);
  if (sectorSize == 0) {  // no geometry: the card counts as having no sectors
    CloseAndForget(storage, physicalDrive);
    return false;
  }

  std::uint64_t imageBytes = 0;
  if (IoStatus s = storage.GetFileSize(image.handle(), imageBytes); !s) {
    RaiseReadError(storage, s.error);
  }
  // This rounds up: 1,000,000 bytes at 512 bytes per sector give 1954 sectors.
  const std::uint64_t imageSectors = (imageBytes + sectorSize - 1) / sectorSize;
  if (imageSectors > diskSectors) {
    CloseAndForget(storage, physicalDrive);
    return false;
  }

  // An image reaching into the partition would destroy the file system just made.
  const std::uint64_t shift = placement == PlacementRule::ShiftedChecksum ? 1 : 0;
  const std::uint64_t firstSector = std::uint64_t{startSector} + shift;
  // An empty image skips this test; on this refusal the drive handle is left open.
  if (imageSectors > 0 &&
      (firstSector + imageSectors) * sectorSize > card_layout::kPartitionStartOffset) {
    return false;
  }

  // For 1954 sectors this gives 2 chunks, of 1024 and then 930 sectors.
  const std::uint64_t chunkCount = (imageSectors + kChunkSectors - 1) / kChunkSectors;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min(imageSectors, kChunkSectors) * sectorSize));
  std::vector<std::uint64_t> digests;
  digests.reserve(static_cast<std::size_t>(chunkCount));

  for (std::uint64_t k = 0; k < chunkCount; ++k) {
    const std::uint64_t sectors = std::min(kChunkSectors, imageSectors - k * kChunkSectors);
    const std::size_t bytes = static_cast<std::size_t>(sectors * sectorSize);
    ReadChunk(storage, image.handle(), k * kChunkSectors * sectorSize, buffer, bytes);
    // The checksum covers bytes 12 up to 16384 or up to the chunk's end. It is stamped before the
    // digest is taken, so verification compares the stamped bytes.
    if (placement == PlacementRule::ShiftedChecksum && k == 0) {
      StoreLe32(buffer.data() + kChecksumOffset,
                HeaderChecksum(std::span<const std::uint8_t>(buffer.data(), bytes)));
    }
    const std::uint64_t target = firstSector + k * kChunkSectors;
    std::size_t written = 0;
    const IoStatus s = storage.Write(physicalDrive, target * sectorSize, buffer.data(), bytes, written);
    if (!s || written != bytes) return false;
    if (options.verify) digests.push_back(Digest(buffer.data(), bytes));
    if (options.progress != nullptr) {
      // Progress is capped at the file size: the second chunk above reports 1,000,000 rather than
      // 1,048,576.
      options.progress->OnBytes(JobProgress::Stage::Writing,
                                std::min(imageBytes, (k + 1) * kChunkSectors * sectorSize),
                                imageBytes);
    }
  }
  // The flush puts the written chunks on the card before any read-back.
  if (chunkCount > 0 && !storage.Flush(physicalDrive)) return false;

  if (options.verify && chunkCount > 0) {
    (void)storage.DropCachedData(physicalDrive);  // best effort; the read still checks the bytes
    for (std::uint64_t k = 0; k < chunkCount; ++k) {
      const std::uint64_t sectors = std::min(kChunkSectors, imageSectors - k * kChunkSectors);
      const std::size_t bytes = static_cast<std::size_t>(sectors * sectorSize);
      const std::uint64_t target = firstSector + k * kChunkSectors;
      std::size_t got = 0;
      const IoStatus s = storage.Read(physicalDrive, target * sectorSize, buffer.data(), bytes, got);
      if (!s || got != bytes || Digest(buffer.data(), bytes) != digests[static_cast<std::size_t>(k)]) {
        return false;
      }
      if (options.progress != nullptr) {
        options.progress->OnBytes(JobProgress::Stage::Verifying,
                                  std::min(imageBytes, (k + 1) * kChunkSectors * sectorSize),
                                  imageBytes);
      }
    }
  }
  // An empty image returns true with nothing written, flushed or verified.
  return true;
}

}  // namespace quarvel
