// One read of the local clipboard into a Snapshot, and the holders built from it: a SourceOffer
// (pulled by the remote side) or a SourceTransfer (pushed). The read decides which format wins
// (a file list beats text, text with its HTML beats an image, virtual files come last; a list of
// at most four image files beside a clipboard image yields the image), applies the channel's
// policy switches and limits, lists selected folders into a tree with a fixed order and unique
// names, and converts bitmaps to PNG. Runs on the thread that owns the worker's window. Every
// failure is a runtime error whose text is a reason code, except PathTooLongError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/formats/images.h"
#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/source_files.h"

namespace host::clipboard {

struct SourceLimits {
    std::uint64_t maxFiles = 0;
    std::uint64_t maxFileBytes = 0;
    std::uint64_t maxTotalBytes = 0;
    std::uint64_t maxTextBytes = 0;
    std::uint64_t maxEntries = 0;
    std::uint64_t maxDepth = 0;
    std::uint64_t maxPathChars = 0;
    std::uint64_t maxRichBytes = 0;
};

struct StageSettings {
    std::u16string parentDirectory;
    SourceLimits limits;
    std::uint64_t stallTimeoutMs = 60000;
    std::function<void(std::uint64_t bytesStaged, std::uint64_t filesStaged, std::uint64_t fileCount)> progress;
};

struct ReadOptions {
    bool allowText = false;
    bool allowFiles = false;
    bool wantHtml = false;
    bool wantImage = false;
    bool explainEmpty = false;
    std::uint64_t maxHtmlBytes = 8388608;
    StageSettings staging;
    bool stageVirtualFiles = false;
    std::uint32_t expectedSequence = 0;
    bool checkSequence = false;
    bool textImageOnly = false;
};

// The virtual files one read staged into the storage folder; kept alive by every holder built
// from the snapshot.
class StagedSource {
public:
    virtual ~StagedSource() = default;
    virtual std::vector<std::u16string> topLevelPaths() const = 0;
};

// A clipboard text as the UTF-8 it travels in, made straight from the clipboard's block at its
// exact size, and its length in UTF-16 units (what the unit limits count).
struct ClipboardText {
    std::vector<std::uint8_t> utf8;
    std::uint64_t units = 0;
};

struct Snapshot {
    std::uint32_t sequence = 0;
    std::optional<ClipboardText> text;
    std::optional<std::vector<std::uint8_t>> html;
    std::optional<PngImage> image;
    std::vector<std::u16string> files;
    WindowHandle owner = 0;
    std::shared_ptr<StagedSource> staged;
};

struct LocalTree {
    std::vector<TreeEntry> entries;
    std::uint64_t tops = 0;
    std::uint64_t files = 0;
    std::uint64_t skipped = 0;
    std::uint64_t longestPath = 0;
    std::uint64_t totalBytes = 0;
};

// Format class bits.
inline constexpr std::uint32_t kClassHdrop = 1;
inline constexpr std::uint32_t kClassShellIdList = 2;
inline constexpr std::uint32_t kClassFileGroup = 4;
inline constexpr std::uint32_t kClassText = 8;
inline constexpr std::uint32_t kClassImage = 16;
inline constexpr std::uint32_t kClassHtml = 32;
inline constexpr std::uint32_t kFileClasses = kClassHdrop | kClassShellIdList | kClassFileGroup;

// Everything a read reaches: the clipboard, the local files, and the staging of virtual files.
struct SnapshotSystem {
    const ClipboardSystemAccess& clipboard;
    const LocalFileAccess& files;
};
SnapshotSystem sharedSnapshotSystem();

Snapshot readSnapshot(WindowHandle owner, const ReadOptions& options, const SnapshotSystem& system = sharedSnapshotSystem());
Snapshot readSnapshot(WindowHandle owner, bool allowText, bool allowFiles,
                      const SnapshotSystem& system = sharedSnapshotSystem());
std::uint32_t formatClasses(const ClipboardSystemAccess& clipboard = sharedClipboardSystem());

// Whether one of this process's own delayed-rendering data objects is the clipboard's content.
bool ownDataObjectOnClipboard();
// The data-object registry answers through this hook (none registered: no own object exists).
// Returns the hook it replaces, so that a test standing in for another program can put it back.
std::function<bool()> setOwnDataObjectCheck(std::function<bool()> check);

void checkClipboardText(const std::u16string& text);
LocalTree listLocalTree(const std::vector<std::u16string>& paths, const SourceLimits& limits,
                        const LocalFileAccess& files = sharedLocalFileAccess());
// The content (an image's PNG, a text and its HTML) moves from the snapshot into the offer or
// transfer built from it.
std::unique_ptr<SourceOffer> buildContentOffer(const std::string& offerId, Snapshot& snapshot,
                                               const SourceLimits& limits, bool dropSmall);
std::unique_ptr<SourceOffer> buildFileOffer(const std::string& offerId, LocalTree tree,
                                            const LocalFileAccess& files = sharedLocalFileAccess());
std::unique_ptr<SourceTransfer> buildSourceTransfer(Snapshot& snapshot, const SourceLimits& limits,
                                                    const LocalFileAccess& files = sharedLocalFileAccess());
std::shared_ptr<StagedSource> stageClipboardFiles(const StageSettings& settings);

// The CF_HDROP list: "clipboard_file_list_invalid", "clipboard_file_count_limit",
// "clipboard_file_path_invalid".
std::vector<std::u16string> parseDropFiles(const ClipboardSystemAccess& clipboard, std::span<const std::uint8_t> block,
                                           const std::function<bool(std::u16string_view)>& isAbsolute);
// The paths of a "Shell IDList Array" (CIDA) block; empty for "no list". Throws
// "clipboard_file_count_limit" or "clipboard_file_list_invalid" for a bad count.
std::vector<std::u16string> parseShellIdList(const ClipboardSystemAccess& clipboard,
                                             std::span<const std::uint8_t> block,
                                             const std::function<bool(std::u16string_view)>& isAbsolute);

// The extension of a path's final component (from its last dot), lower-cased; empty for none.
std::u16string fileExtension(std::u16string_view path);

}  // namespace host::clipboard
