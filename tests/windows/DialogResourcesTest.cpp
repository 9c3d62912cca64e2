// quarvel.exe's resources as the system reads them: dialog template 102 control by control
// against the dialog logic's template, icon 5, and the version record.

#include <gtest/gtest.h>

#include "storage/windows/WindowsHeaders.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/logic/DialogTemplate.h"
#include "storage/windows/VolumePaths.h"

namespace quarvel {
namespace {

#ifdef QUARVEL_DIALOG_EXE

// Reads the executable's resources without running it.
class DialogResources : public ::testing::Test {
 protected:
  // Runs before each test. The executable's path comes from the build through QUARVEL_DIALOG_EXE.
  void SetUp() override {
    std::string path = QUARVEL_DIALOG_EXE;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;  // the build tree, seen from Wine
    // Loading as a data file and image resource lets FindResourceW and LoadResource work on the
    // module while none of its code runs.
    module_ = ::LoadLibraryExW(windows::Widen(path).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A missing executable skips the test instead of failing it; TearDown still runs afterwards,
    // which is why it checks module_ for null.
    if (module_ == nullptr) GTEST_SKIP() << "no " << path;
  }
  void TearDown() override {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  // Copies the raw bytes of the resource with this type and id into a vector, so they can be
  // parsed independently of the loaded module; an absent resource yields an empty vector.
  std::vector<std::uint8_t> Resource(LPCWSTR type, int id) {
    const HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    const auto* data = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(module_, found)));
    return std::vector<std::uint8_t>(data, data + ::SizeofResource(module_, found));
  }
  HMODULE module_ = nullptr;
};

// Walks a template's fields in order.
class TemplateReader {
 public:
  // Holds a reference, so the vector must outlive the reader; the cursor starts at offset 0.
  explicit TemplateReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // Copies the next T byte for byte at the cursor, or returns a zero T when it would run past the
  // end. Either way the cursor advances by sizeof(T), so a truncated template shows up later
  // through Ended() rather than as an out-of-bounds read.
  template <typename T>
  T Next() {
    T value{};
    if (at_ + sizeof value <= bytes_.size()) std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  // A name or an ordinal: 0xFFFF then a number, or a NUL-ended text.
  std::wstring NameOrOrdinal() {
    const auto first = Next<std::uint16_t>();
    if (first == 0xFFFF) return L"#" + std::to_wstring(Next<std::uint16_t>());
    std::wstring text;
    // The terminating NUL is consumed with the text. Past the end Next yields 0, so a template cut
    // off in mid-text still ends the loop.
    for (std::uint16_t c = first; c != 0; c = Next<std::uint16_t>()) text += static_cast<wchar_t>(c);
    return text;
  }
  // Rounds the cursor up to a multiple of four, counted from the start of the bytes: 70 becomes 72
  // and 72 stays 72. Each DLGITEMTEMPLATEEX starts on such a boundary.
  void AlignTo4() { at_ = (at_ + 3) & ~std::size_t{3}; }
  // True only once some read wanted bytes beyond the end; consuming exactly all of the bytes still
  // counts as not ended.
  bool Ended() const { return at_ > bytes_.size(); }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

struct ExpectedKind {
  std::wstring windowClass;
  DWORD style;  // beyond WS_CHILD | WS_VISIBLE
};

// Gives the class the template must record for a control kind, plus the kind's own style bits.
// Predefined classes appear in the "#n" ordinal form that NameOrOrdinal returns, and the progress
// bar appears by its class name.
ExpectedKind KindOf(const ControlTemplate& control) {
  switch (control.kind) {
    case ControlKind::PushButton: return {L"#128", BS_PUSHBUTTON | WS_TABSTOP};
    case ControlKind::DropDownList:
      return {L"#133", CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP};
    case ControlKind::ProgressBar: return {L"msctls_progress32", WS_BORDER};
    case ControlKind::EditBox: return {L"#129", ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP};
    case ControlKind::RadioButton: return {L"#128", BS_AUTORADIOBUTTON};
  }
  // A kind outside the cases gives an empty class and no extra style, which then fails the class
  // comparison in the test.
  return {};
}

TEST_F(DialogResources, Template102IsTheMainDialogControlByControl) {
  const std::vector<std::uint8_t> bytes = Resource(RT_DIALOG, 102);
  ASSERT_FALSE(bytes.empty());
  TemplateReader r(bytes);
  // The DLGTEMPLATEEX header in order: version 1 and signature 0xFFFF, help ID, extended style,
  // style, item count, then position and size in dialog units.
  EXPECT_EQ(r.Next<std::uint16_t>(), 1);       // DIALOGEX
  EXPECT_EQ(r.Next<std::uint16_t>(), 0xFFFF);
  EXPECT_EQ(r.Next<DWORD>(), 0u);              // help ID
  EXPECT_EQ(r.Next<DWORD>(), static_cast<DWORD>(WS_EX_APPWINDOW));
  EXPECT_EQ(r.Next<DWORD>(), 0x90c800c8u);
  // The count is only stored here; asserting it after the header lets every header field be
  // checked first.
  const auto count = r.Next<std::uint16_t>();
  EXPECT_EQ(r.Next<std::int16_t>(), 0);
  EXPECT_EQ(r.Next<std::int16_t>(), 0);
  EXPECT_EQ(r.Next<std::int16_t>(), kDialogWidthUnits);
  EXPECT_EQ(r.Next<std::int16_t>(), kDialogHeightUnits);
  EXPECT_EQ(r.NameOrOrdinal(), L"");  // no menu
  EXPECT_EQ(r.NameOrOrdinal(), L"");  // no class of its own
  EXPECT_EQ(r.NameOrOrdinal(), windows::Widen(kDialogCaption));
  EXPECT_EQ(r.Next<std::uint16_t>(), 8);  // points
  EXPECT_EQ(r.Next<std::uint16_t>(), 0);  // weight
  EXPECT_EQ(r.Next<std::uint8_t>(), 0);   // not italic
  EXPECT_EQ(r.Next<std::uint8_t>(), 1);   // character set
  EXPECT_EQ(r.NameOrOrdinal(), L"MS Shell Dlg");

  // Items are matched to DialogTemplate() one to one by position, so the resource must list the
  // controls in the same order.
  ASSERT_EQ(count, DialogTemplate().size());
  for (const ControlTemplate& control : DialogTemplate()) {
    SCOPED_TRACE(std::string(control.identifier));
    const ExpectedKind kind = KindOf(control);
    // Every item starts on a four-byte boundary, the first one included, after the typeface text.
    r.AlignTo4();
    EXPECT_EQ(r.Next<DWORD>(), 0u);  // help ID
    EXPECT_EQ(r.Next<DWORD>(), 0u);  // extended style
    // WS_CHILD | WS_VISIBLE is expected on every control; KindOf supplies only the kind-specific
    // bits.
    EXPECT_EQ(r.Next<DWORD>(), WS_CHILD | WS_VISIBLE | kind.style);
    EXPECT_EQ(r.Next<std::int16_t>(), control.x);
    EXPECT_EQ(r.Next<std::int16_t>(), control.y);
    EXPECT_EQ(r.Next<std::int16_t>(), control.width);
    EXPECT_EQ(r.Next<std::int16_t>(), control.height);
    // DIALOGEX items store the control id as a DWORD.
    EXPECT_EQ(r.Next<DWORD>(), static_cast<DWORD>(control.id));
    // Class names are compared as Windows does, without regard to case.
    EXPECT_EQ(::CompareStringOrdinal(r.NameOrOrdinal().c_str(), -1, kind.windowClass.c_str(), -1,
                                     TRUE),
              CSTR_EQUAL);
    EXPECT_EQ(r.NameOrOrdinal(), windows::Widen(control.caption));
    // Length of the creation data; its bytes are skipped so that the cursor reaches the next item.
    const auto extra = r.Next<std::uint16_t>();
    for (std::uint16_t i = 0; i < extra; ++i) (void)r.Next<std::uint8_t>();
  }
  // Confirms that no field of the header or of any item was read past the end of the resource.
  EXPECT_FALSE(r.Ended());
}

TEST_F(DialogResources, Icon5HoldsA16AndA256Colour32PixelImage) {
  // GRPICONDIR: reserved, type 1, count; then 14-byte entries.
  const std::vector<std::uint8_t> group = Resource(RT_GROUP_ICON, 5);
  // Six bytes hold the directory header; entries read past the end come back as zeros and fail
  // their checks.
  ASSERT_GE(group.size(), 6u);
  TemplateReader r(group);
  EXPECT_EQ(r.Next<std::uint16_t>(), 0);
  EXPECT_EQ(r.Next<std::uint16_t>(), 1);
  // ASSERT stops the test before the loop when the group holds a different number of images.
  ASSERT_EQ(r.Next<std::uint16_t>(), 2);
  std::vector<int> bitsPerPixel;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.Next<std::uint8_t>(), 32);  // width
    EXPECT_EQ(r.Next<std::uint8_t>(), 32);  // height
    (void)r.Next<std::uint8_t>();           // colour count
    (void)r.Next<std::uint8_t>();
    (void)r.Next<std::uint16_t>();          // planes
    // Bit count of each image; the group must list the 4-bit image before the 8-bit one.
    bitsPerPixel.push_back(r.Next<std::uint16_t>());
    (void)r.Next<DWORD>();                  // bytes
    (void)r.Next<std::uint16_t>();          // image id
  }
  EXPECT_EQ(bitsPerPixel, (std::vector<int>{4, 8}));
}

TEST_F(DialogResources, VersionRecordIs1150InUsEnglishCodePage1252) {
  const std::vector<std::uint8_t> version = Resource(RT_VERSION, 1);
  ASSERT_FALSE(version.empty());
  // The VS_FIXEDFILEINFO signature 0xFEEF04BD in little-endian byte order. It is that structure's
  // first field, so the match marks where the structure starts.
  const std::uint8_t signature[4] = {0xBD, 0x04, 0xEF, 0xFE};
  const auto fixed = std::search(version.begin(), version.end(), signature, signature + 4);
  ASSERT_NE(fixed, version.end());
  VS_FIXEDFILEINFO info{};
  // Copied rather than cast, because the match has no alignment guarantee within the vector.
  std::memcpy(&info, &*fixed, sizeof info);
  EXPECT_EQ(info.dwFileVersionMS, 0x0001'0001u);
  EXPECT_EQ(info.dwFileVersionLS, 0x0005'0000u);
  // The StringFileInfo block key is stored as UTF-16. Its char16_t units are viewed as two bytes
  // each and searched for in the raw resource, which matches on little-endian hosts.
  const std::u16string block = u"040904e4";
  const std::string text(version.begin(), version.end());
  EXPECT_NE(text.find(std::string(reinterpret_cast<const char*>(block.data()), block.size() * 2)),
            std::string::npos);
  const std::uint8_t translation[4] = {0x09, 0x04, 0xE4, 0x04};  // 0x409, 1252
  // The translation value stores the language and the code page as two little-endian WORDs.
  EXPECT_NE(std::search(version.begin(), version.end(), translation, translation + 4), version.end());
}

TEST_F(DialogResources, ManifestAsksForCommonControls6) {
  // A missing manifest gives empty text, so the dependency check below fails.
  const std::vector<std::uint8_t> manifest = Resource(RT_MANIFEST, 1);
  const std::string text(manifest.begin(), manifest.end());
  EXPECT_NE(text.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
            std::string::npos);
  // The manifest must not request an execution level at all.
  EXPECT_EQ(text.find("requestedExecutionLevel"), std::string::npos);
}

#endif  // QUARVEL_DIALOG_EXE

}  // namespace
}  // namespace quarvel
