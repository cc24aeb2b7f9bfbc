// quillon.exe's resources read back the way Explorer and the system loader read them: the
// version, the icon in every size it carries, and the manifest as the activation context the
// loader makes from it.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quillon_process.h"

namespace quillon {
namespace {

// Checks the resources embedded in the built program without ever running it. The path is worked
// out once and shared, and the fixture maps the file afresh for each test and unmaps it
// afterwards. The icon test and the first step of the manifest test take raw bytes from that
// mapping through bytes_of, while the version queries, the shell's icon extraction and the
// activation context are given the path and open the file themselves. Inside a test the order
// matters: sizes and counts are asserted before the structures they describe are read.
const std::wstring& program() {
    static const std::wstring path = test::built_program(QUILLON_BINARY);
    return path;
}

// The program's file as a resource source, not a running image.
class ProgramResources : public ::testing::Test {
protected:
    // The flags map the file as data with resources reachable, so none of its code runs and its
    // imports are not loaded. A failed assertion here skips the test body, but TearDown still
    // runs, hence its null check.
    void SetUp() override {
        module_ = ::LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << ::GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }
    // Returns a copy, so the result does not depend on the mapping staying loaded. A resource that
    // is absent or can't be loaded gives an empty string, which callers must check before reading
    // a structure from it.
    std::string bytes_of(LPCWSTR name, LPCWSTR type) const {
        const HRSRC found = ::FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        const HGLOBAL loaded = ::LoadResource(module_, found);
        const auto* data = static_cast<const char*>(::LockResource(loaded));
        return data != nullptr ? std::string(data, ::SizeofResource(module_, found)) : std::string();
    }
    HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, VersionNamesTheProgramWithTheBuildsVersion) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(program().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    // The pointers VerQueryValueW hands out below point into this buffer, so it must stay alive
    // and unresized until the last comparison.
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(program().c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first. Version 1.2.3 gives ms 0x00010002 and ls 0x00030000, the
    // fourth part being zero.
    const DWORD ms = MAKELONG(QUILLON_VERSION_MINOR, QUILLON_VERSION_MAJOR);
    const DWORD ls = MAKELONG(0, QUILLON_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    // Only the bits set in the mask are valid, so the others are left out of the comparison.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "neither a debug nor a pre-release build";

    // The texts, in the one language the table lists.
    struct Translation {
        WORD language;
        WORD code_page;
    }* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                                 &length));
    // The block is an array of pairs; a length of exactly one pair proves that a single language
    // is listed.
    ASSERT_EQ(length, sizeof(Translation));
    EXPECT_EQ(translation->language, 0x0409);
    EXPECT_EQ(translation->code_page, 1200);
    const std::wstring version = QUILLON_VERSION_TEXT;
    const struct {
        const wchar_t* name;
        std::wstring value;
    } strings[] = {
        {L"ProductName", L"Quillon"},        {L"FileDescription", L"Quillon"},
        {L"FileVersion", version},           {L"ProductVersion", version},
        {L"OriginalFilename", L"quillon.exe"}, {L"InternalName", L"quillon"},
        {L"CompanyName", L"Quillon"},
    };
    for (const auto& s : strings) {
        // The key's middle part is the pair checked above in hexadecimal: language 0409, then code
        // page 1200 as 04B0. Changing either in the resource means changing this too.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + s.name;
        wchar_t* value = nullptr;
        EXPECT_TRUE(::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) << key;
        // A missing string leaves the pointer null and has already failed the expectation;
        // skipping the comparison lets the remaining names be checked.
        if (value != nullptr) {
            EXPECT_EQ(std::wstring(value), s.value) << key;
        }
    }
}

#pragma pack(push, 2)
// Two-byte packing keeps this at 14 bytes, as stored in the resource. Default alignment would pad
// it to 16 and every entry after the first would be misread.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
// A 6-byte header followed by count entries; the array of one only marks where they begin, so
// sizeof this type is not the size of the resource.
struct GroupIcon {
    WORD reserved;
    WORD type;
    WORD count;
    GroupIconEntry entries[1];
};
#pragma pack(pop)

TEST_F(ProgramResources, IconCarriesEverySizeTheShellDraws) {
    const std::string group = bytes_of(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    ASSERT_GE(group.size(), 6u) << "the first icon group is the program's icon";
    const auto* dir = reinterpret_cast<const GroupIcon*>(group.data());
    EXPECT_EQ(dir->type, 1);
    // Must hold before the loop, which indexes past the declared array. Eight entries need 6 + 8 *
    // 14 = 118 bytes.
    ASSERT_EQ(group.size(), 6 + dir->count * sizeof(GroupIconEntry));
    std::vector<int> sizes;
    for (WORD i = 0; i < dir->count; ++i) {
        const GroupIconEntry& e = dir->entries[i];
        // The width is one byte and can't hold 256, which is stored as 0.
        sizes.push_back(e.width == 0 ? 256 : e.width);
        EXPECT_EQ(e.width, e.height);
        EXPECT_EQ(e.bit_count, 32);
        // The group holds no pixels: each entry names a separate icon resource by id, and the size
        // it states must match that resource.
        EXPECT_EQ(bytes_of(MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3) /* RT_ICON */).size(), e.bytes) << e.id;
    }
    // Comparing vectors checks the order as well, so adding, dropping or reordering an image in
    // the icon means updating this list.
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));

    // The system picks and makes each size as the shell asks for it.
    for (const int size : {16, 32, 48, 256}) {
        SCOPED_TRACE(size);
        const int id = ::LookupIconIdFromDirectoryEx(reinterpret_cast<PBYTE>(const_cast<char*>(group.data())), TRUE,
                                                     size, size, LR_DEFAULTCOLOR);
        ASSERT_NE(id, 0);
        std::string image = bytes_of(MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));
        const HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(image.data()),
                                                      static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size,
                                                      LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        // GetIconInfo creates copies of the colour and mask bitmaps, which the caller must delete
        // in addition to destroying the icon.
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        BITMAP bitmap{};
        ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        EXPECT_EQ(bitmap.bmHeight, size);
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
    }
    const HANDLE loaded = ::LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR);
    EXPECT_NE(loaded, nullptr);
    if (loaded != nullptr) ::DestroyIcon(static_cast<HICON>(loaded));

    // What Explorer does for a program file.
    HICON large = nullptr;
    HICON small = nullptr;
    // The count covers both arrays: one large and one small handle make 2.
    EXPECT_EQ(::ExtractIconExW(program().c_str(), 0, &large, &small, 1), 2u);
    EXPECT_NE(large, nullptr);
    EXPECT_NE(small, nullptr);
    if (large != nullptr) ::DestroyIcon(large);
    if (small != nullptr) ::DestroyIcon(small);
}

// The manifest read by the system into the activation context it starts the program with.
TEST_F(ProgramResources, ManifestGivesDpiAwarenessCommonControlsAndTheRunLevel) {
    const std::string text = bytes_of(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    ASSERT_FALSE(text.empty()) << "the manifest the loader reads at process start";

    ACTCTXW request{};
    request.cbSize = sizeof request;
    // Without this flag lpResourceName is ignored.
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = program().c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    const HANDLE context = ::CreateActCtxW(&request);
    // Failure is reported as INVALID_HANDLE_VALUE, so a null check would miss it.
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the system refuses the manifest: " << ::GetLastError();

    const struct {
        const wchar_t* space;
        const wchar_t* name;
        const wchar_t* value;
    } settings[] = {
        {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", L"PerMonitorV2"},
        {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", L"true/pm"},
    };
    for (const auto& s : settings) {
        // Zeroed for each setting, so a failed query compares as an empty string.
        wchar_t value[64] = {};
        SIZE_T written = 0;
        EXPECT_TRUE(::QueryActCtxSettingsW(0, context, s.space, s.name, value, 64, &written)) << s.name;
        EXPECT_STREQ(value, s.value);
    }

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
    SIZE_T got = 0;
    ASSERT_TRUE(::QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &level, sizeof level, &got));
    EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_FALSE(level.UiAccess);

    // Windows 10 and 11 share one identifier. Each element also carries the highest version
    // tested, which this system's headers leave out of their declaration.
    struct Element {
        GUID id;
        DWORD type;
        ULONGLONG max_version_tested;
    };
    struct Compatibility {
        DWORD count;
        // Room for four, so a manifest listing a few more systems fails on the count below, not on
        // a buffer that is too small.
        Element elements[4];
    } compatibility{};
    ASSERT_TRUE(::QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, &compatibility,
                               sizeof compatibility, &got));
    const GUID windows10 = {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
    ASSERT_EQ(compatibility.count, 1u);
    EXPECT_EQ(std::memcmp(&compatibility.elements[0].id, &windows10, sizeof(GUID)), 0);
    EXPECT_EQ(compatibility.elements[0].type, static_cast<DWORD>(ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS));

    // Within the context, comctl32.dll comes from the common controls' version 6 assembly.
    ULONG_PTR cookie = 0;
    // The section search looks in the calling thread's active context, so this one has to be
    // active during it.
    ASSERT_TRUE(::ActivateActCtx(context, &cookie));
    ACTCTX_SECTION_KEYED_DATA found{};
    found.cbSize = sizeof found;
    EXPECT_TRUE(::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll",
                                           &found));
    ::DeactivateActCtx(0, cookie);
    // The roster index says which assembly in the context supplies the DLL, and selects that
    // assembly in the queries below.
    DWORD index = found.ulAssemblyRosterIndex;
    SIZE_T needed = 0;
    ::QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, nullptr, 0, &needed);
    // The query before this one passes no buffer and is expected to fail; it only reports the size
    // needed.
    ASSERT_GT(needed, 0u);
    std::vector<char> detail(needed);
    ASSERT_TRUE(::QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, detail.data(),
                               detail.size(), &needed));
    const auto* assembly = reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(detail.data());
    // The identity string lies inside the detail buffer and may be null, so it is copied, with
    // null becoming empty.
    const std::wstring identity =
        assembly->lpAssemblyEncodedAssemblyIdentity != nullptr ? assembly->lpAssemblyEncodedAssemblyIdentity : L"";
    EXPECT_NE(identity.find(L"Microsoft.Windows.Common-Controls"), std::wstring::npos) << test::narrow(identity);
    // The opening quote and the dot pin the major version to 6 while accepting any 6.x.
    EXPECT_NE(identity.find(L"version=\"6."), std::wstring::npos) << test::narrow(identity);
    ::ReleaseActCtx(context);
}

}  // namespace
}  // namespace quillon
