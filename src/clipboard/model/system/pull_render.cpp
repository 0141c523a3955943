// Creating pull offers, their VirtualTree and data object; render jobs that read whole items
// through the engine's ranges; the staged copy of a tree for CF_HDROP; local tree data objects;
// publication on the clipboard.
#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "clipboard/model/formats/images.h"
#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/system/data_object.h"
#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/files/incoming_files.h"
#include "clipboard/model/system/pull_offer.h"
#include "clipboard/model/system/pull_publish.h"
#include "clipboard/model/files/receipts.h"
#include "foundation/text/text.h"
#include "foundation/platform/thread_start.h"

namespace host::clipboard {
namespace {

// Equals 2^53 - 1. It caps one file's size and the running total of an offer, and stage() passes
// it on as a size limit.
constexpr std::uint64_t kMaxSafe = 9007199254740991ULL;
// How long a pulled item or a staged copy is served again before the next render pulls afresh,
// measured on the clock of sharedPullWaitAccess().
constexpr auto kReuseFor = std::chrono::seconds(600);

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

// A file time counts 100-nanosecond ticks from 1601, so the epoch offset comes off first and 10000
// ticks make a millisecond: 116444736010000000 gives 1000. Times at or before 1970 become 0, which
// also keeps the unsigned subtraction from wrapping.
std::int64_t unixMsOfFileTime(std::uint64_t fileTime) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
    return fileTime <= kUnixEpoch ? 0 : static_cast<std::int64_t>((fileTime - kUnixEpoch) / 10000);
}

// Runs the work on the calling thread and turns whatever it throws into job->error, so nothing
// escapes a detached thread. The ending has a fixed order: the error is written before done is
// set, because waitJob reads it without a lock as soon as it sees done; then the event wakes the
// waiters; then the job leaves the map.
void runRenderJob(const std::shared_ptr<PullOffer::Impl>& impl, const std::shared_ptr<RenderJob>& job,
                  const std::string& key, const std::function<void(RenderJob&, const std::function<bool()>&)>& work) {
    const std::function<bool()> cancelled = [job] { return job->cancelled.load(); };
    try {
        work(*job, cancelled);
    } catch (const PathTooLongError&) {
        job->error = "clipboard_path_too_long";
    } catch (const std::exception& e) {
        job->error = e.what();
        // Callers of waitJob take an empty string for success, so an exception without text must
        // still leave a reason.
        if (job->error.empty()) job->error = "clipboard_transfer_failed";
    } catch (...) {
        job->error = "clipboard_transfer_failed";
    }
    job->done.exchange(true);
    sharedPullWaitAccess().set(job->event);
    std::lock_guard lock(impl->mutex);
    auto found = impl->jobs.find(key);
    // The entry may already belong to a newer job, since Impl::job replaces a cancelled one under
    // the same key. Only this job's own entry is erased.
    if (found != impl->jobs.end() && found->second == job) impl->jobs.erase(found);
}

}  // namespace

// Judged by metadata alone: the path must still be a plain file, neither folder nor reparse point,
// with the size and write time recorded by stage(). A path that can't be queried counts as
// changed.
bool StagedFile::unchanged() const {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::uint64_t time = 0;
    if (!sharedTransferFileAccess().attributesEx(path, attributes, size, time)) return false;
    return (attributes & (kAttributeDirectory | kAttributeReparsePoint)) == 0 && size == this->size &&
           time == lastWriteTime;
}

// Folders only have to exist still as folders, as their write times say nothing about the copy.
// Files must match their recorded size and time.
bool RenderJob::stagedCopyValid() const {
    const TransferFileAccess& files = sharedTransferFileAccess();
    for (const auto& entry : entries) {
        if (!entry.isDirectory) continue;
        const auto attributes = files.attributes(entry.sourcePath);
        if (!attributes || (*attributes & kAttributeDirectory) == 0) return false;
    }
    return std::all_of(stagedFiles.begin(), stagedFiles.end(), [](const StagedFile& f) { return f.unchanged(); });
}

// ---- Creation ----

std::shared_ptr<PullOffer> PullOffer::create(std::string id, std::vector<Item> items,
                                             std::vector<std::int64_t> modifiedTimes, PullHooks hooks,
                                             PullTimeouts timeouts, PullOptions options) {
    // modifiedTimes runs parallel to items, one time per item, so differing lengths are refused
    // along with an empty or oversized list.
    if (id.empty() || items.empty() || items.size() > 200000 || modifiedTimes.size() != items.size())
        fail("clipboard_entry_count_limit");
    auto impl = std::make_shared<Impl>();
    std::set<std::u16string> keys;
    std::set<std::u16string> directories;
    // The checks depend on order: a folder has to come before anything inside it. With "a" (dir)
    // then "a\b.txt", the key "A" is already in directories when the file looks for its parent;
    // the other way round the offer is refused.
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        std::u16string slashed = item.path;
        for (char16_t& c : slashed)
            if (c == u'\\') c = u'/';
        if (slashed.size() > kWindowsPathLimit) throw PathTooLongError(slashed.size(), kWindowsPathLimit);
        if (item.kind != "file" && item.kind != "dir") fail("clipboard_selected_file_unavailable");
        // The path must already equal its normalised form. An item that would need rewriting is
        // refused instead of being offered under a different name.
        if (windowsRelativePath(slashed, 1024, 512) != item.path) fail("clipboard_selected_file_unavailable");
        // Keys are upper-cased, so names that differ only in case count as the same name, both for
        // finding the parent and for finding duplicates.
        const std::u16string key = upperCaseName(item.path);
        const std::size_t slash = key.rfind(u'\\');
        if (slash != std::u16string::npos && directories.count(key.substr(0, slash)) == 0)
            fail("clipboard_selected_file_unavailable");
        // Files and folders share this set, so a file can't take the name of a folder either.
        if (!keys.insert(key).second) fail("clipboard_duplicate_file_name");
        item.attributes &= kKeptAttributes;
        if (item.kind == "dir") {
            directories.insert(key);
            item.size = 0;
            impl->itemFiles.push_back(-1);
        } else {
            // Written as a subtraction so that the sum can't overflow: totalBytes never passes
            // kMaxSafe, so the right-hand side never wraps.
            if (item.size > kMaxSafe || item.size > kMaxSafe - impl->totalBytes) fail("clipboard_total_size_limit");
            impl->totalBytes += item.size;
            // The two tables are inverses. itemFiles leads from an item to its file index, or -1
            // for a folder, and fileItems leads back. The items dir, file, file give itemFiles -1,
            // 0, 1 and fileItems 1, 2.
            impl->itemFiles.push_back(static_cast<std::int64_t>(impl->fileItems.size()));
            impl->fileItems.push_back(i);
        }
    }
    impl->id = std::move(id);
    impl->items = std::move(items);
    impl->modifiedTimes = std::move(modifiedTimes);
    impl->hooks = std::move(hooks);
    impl->timeouts = timeouts;
    impl->options = std::move(options);
    // CF_HDROP needs real files on disk before the paste can go on, so it is offered only for
    // small trees (at most 16777216 bytes and 256 items) and only with a staging directory and a
    // storage to write through.
    bool fits = !impl->options.stagingDirectory.empty() && impl->options.storage && impl->totalBytes <= 16777216 &&
                impl->items.size() <= 256;
    for (const auto& item : impl->items)
        if (impl->options.stagingDirectory.size() + item.path.size() + 43 > 259) fits = false;
    impl->hdropAvailable = fits;

    auto tree = std::make_shared<VirtualTree>();
    tree->items = impl->items;
    tree->modifiedTimes = impl->modifiedTimes;
    tree->itemFiles = impl->itemFiles;
    std::weak_ptr<Impl> weak = impl;
    // The callbacks own impl, so it stays alive for as long as something holds the tree, even when
    // the PullOffer itself is gone.
    tree->status = [impl] { return impl->status(); };
    tree->openStream = [impl](std::uint64_t file) { return impl->openStream(file); };
    // The hooks are copied into the tree's callbacks, and a hook that was not set is passed over.
    tree->operationActive = [hook = impl->hooks.operationActive](bool active) {
        if (hook) hook(active);
    };
    tree->operationState = [hook = impl->hooks.operationState](bool active, std::int32_t result) {
        if (hook) hook(active, result);
    };
    tree->progressUi = impl->options.progressUi;
    tree->virtualFiles = true;
    if (impl->hdropAvailable) {
        // Nothing is staged until this format is asked for. The renderer then blocks in stagedCopy
        // until the whole tree is on disk, and lists only the top-level paths, since a folder in a
        // drop list stands for its contents.
        tree->formats.push_back(FormatRenderer{kCfHdrop, [impl](std::string& error) -> std::optional<std::vector<std::uint8_t>> {
                                                   std::shared_ptr<RenderJob> job;
                                                   if (!impl->stagedCopy(job, error)) return std::nullopt;
                                                   return renderFileDropGlobal(job->topLevelPaths);
                                               }, {}});
    }
    std::shared_ptr<PullOffer> offer(new PullOffer());
    offer->impl_ = std::move(impl);
    offer->attach(std::move(tree));
    return offer;
}

// Builds an offer whose content is rendered straight into clipboard formats, without virtual
// files. Item positions matter: the renderers below fetch the text or PNG as item 0 and the HTML
// as item 1, and here each file index equals its item index.
std::shared_ptr<PullOffer> PullOffer::createContent(std::string id, const std::string& kind, std::vector<Item> items,
                                                    PullHooks hooks, PullTimeouts timeouts, PullRenderPolicy policy) {
    // An inline render runs on the calling thread inside job(), before waitJob gets to look for a
    // cancel, so it is accepted only together with an alive callback.
    if (policy.inlineRender && !policy.alive) fail("clipboard_transfer_failed");
    // A coarse bound; each kind narrows it below to one item, or to two for rich text.
    if (id.empty() || items.empty() || items.size() > 3) fail("clipboard_entry_count_limit");
    if (kind == "text") {
        if (items.size() != 1 || items[0].kind != "text") fail("clipboard_selected_file_unavailable");
    } else if (kind == "richtext") {
        // Rich text may come without its HTML part, but an HTML part of zero bytes is refused. The
        // text itself may be empty.
        if (items[0].kind != "text" || items.size() > 2 ||
            (items.size() == 2 && (items[1].kind != "html" || items[1].size == 0)))
            fail("clipboard_selected_file_unavailable");
    } else if (kind == "image") {
        // The area is multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass
        // the limit.
        if (items.size() != 1 || items[0].kind != "png" || items[0].size < 1 || items[0].size > 268435456 ||
            items[0].width == 0 || items[0].height == 0 ||
            static_cast<std::uint64_t>(items[0].width) * items[0].height > 64000000)
            fail("clipboard_image_too_large");
    } else {
        fail("unsupported_clipboard_format");
    }
    auto impl = std::make_shared<Impl>();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An image was held to its own, larger limit above, so this bound applies to each text or
        // HTML item by itself.
        if (kind != "image" && items[i].size > 67108864) fail("clipboard_text_too_large");
        impl->fileItems.push_back(i);
        impl->itemFiles.push_back(static_cast<std::int64_t>(i));
        impl->modifiedTimes.push_back(0);
        impl->totalBytes += items[i].size;
    }
    impl->id = std::move(id);
    impl->kind = kind;
    impl->items = std::move(items);
    impl->hooks = std::move(hooks);
    impl->timeouts = timeouts;
    impl->renderPolicy = std::move(policy);

    auto tree = std::make_shared<VirtualTree>();
    // The tree's items and openStream stay unset, as this kind of content is served by the format
    // renderers alone.
    tree->virtualFiles = false;
    tree->status = [impl] { return impl->status(); };
    if (kind == "text" || kind == "richtext") {
        // The text is written into the clipboard's block from the one pulled copy of its UTF-8.
        FormatRenderer text{kCfUnicodeText, {}, [impl](std::string& error) -> std::optional<FilledBlock> {
                                // Blocks until the item is pulled or served from the cache. A null
                                // result comes with error filled in.
                                std::shared_ptr<const std::vector<std::uint8_t>> utf8 = impl->item(0, error);
                                if (!utf8) return std::nullopt;
                                // The size is worked out before utf8 moves into the filler. The
                                // filler then owns the bytes, so they outlast a cache entry that
                                // expires before the block is filled.
                                const std::size_t size = textBlockSize(*utf8);
                                return FilledBlock{size, [utf8 = std::move(utf8), size](std::uint8_t* out) {
                                                       writeTextBlock(*utf8, std::span(out, size));
                                                   }};
                            }};
        tree->formats.push_back(std::move(text));
        if (kind == "richtext" && impl->items.size() == 2)
            // The document is rebuilt into its block from the sanitised fragment of the pulled one.
            tree->formats.push_back({sharedClipboardSystem().registerFormat(u"HTML Format"), {},
                                     [impl](std::string& error) -> std::optional<FilledBlock> {
                                         std::shared_ptr<const std::vector<std::uint8_t>> html = impl->item(1, error);
                                         if (!html) return std::nullopt;
                                         auto fragment = std::make_shared<const std::string>(htmlBlockFragment(*html));
                                         // Gives up this render's hold on the pulled document, as
                                         // the filler needs only the fragment. The cache may still
                                         // keep its own.
                                         html.reset();
                                         const std::size_t size = htmlBlockSize(*fragment);
                                         auto fill = [fragment = std::move(fragment), size](std::uint8_t* out) {
                                             writeHtmlBlock(*fragment, std::span(out, size));
                                         };
                                         return FilledBlock{size, std::move(fill)};
                                     }});
    } else {
        const std::uint32_t width = impl->items[0].width;
        const std::uint32_t height = impl->items[0].height;
        tree->formats.push_back({sharedClipboardSystem().registerFormat(u"PNG"), {},
                                 [impl](std::string& error) { return impl->renderPng(error); }});
        tree->formats.push_back({kCfDibV5, {}, [impl, width, height](std::string& error) {
                                     return impl->renderDib(true, width, height, error);
                                 }});
        tree->formats.push_back({kCfDib, {}, [impl, width, height](std::string& error) {
                                     return impl->renderDib(false, width, height, error);
                                 }});
    }
    std::shared_ptr<PullOffer> offer(new PullOffer());
    offer->impl_ = std::move(impl);
    offer->attach(std::move(tree));
    return offer;
}

void PullOffer::attach(std::shared_ptr<VirtualTree> tree) { dataObject_ = new PullDataObject(std::move(tree)); }

// ---- Jobs ----

std::shared_ptr<RenderJob> PullOffer::Impl::job(const std::string& key,
                                                std::function<void(RenderJob&, const std::function<bool()>&)> work,
                                                const std::function<bool()>& served) {
    // Hands back something to wait on: a job already finished, the running job under this key, or
    // a new one. The new job and its event are made before the lock is taken and are simply
    // dropped when another job is returned.
    auto fresh = std::make_shared<RenderJob>();
    std::uint32_t error = 0;
    fresh->event = sharedPullWaitAccess().createEvent(error);
    if (!fresh->event) fail("clipboard_allocation_failed");
    bool inlineRender = false;
    {
        std::lock_guard lock(mutex);
        // A failed offer starts no more work. The job comes back finished with the reason, and its
        // event is set so that a wait on it ends at once.
        if (failed) {
            fresh->error = failReason;
            fresh->done = true;
            sharedPullWaitAccess().set(fresh->event);
            return fresh;
        }
        // served is called with mutex held and must not lock it again.
        if (served && served()) {
            fresh->done = true;
            sharedPullWaitAccess().set(fresh->event);
            return fresh;
        }
        auto found = jobs.find(key);
        // Renders that overlap share one job. A job that is done or cancelled but still in the map
        // is not joined; the fresh one takes its place.
        if (found != jobs.end() && !found->second->done && !found->second->cancelled) return found->second;
        jobs[key] = fresh;
        inlineRender = renderPolicy.inlineRender;
    }
    // Taken for the detached thread, which may outlast the caller. The lock has been released by
    // now, because the work and runRenderJob lock the same non-recursive mutex and an inline
    // render would deadlock on it.
    auto self = shared_from_this();
    if (inlineRender) {
        runRenderJob(self, fresh, key, work);
    } else {
        try {
            // If the thread can't be started, work may already have been moved into its closure.
            // The handler therefore runs a lambda of its own through runRenderJob, so that the
            // error, done flag, event and map are still dealt with in the usual order.
            startThread(ThreadRole::clipboardRender, [self, fresh, key, work = std::move(work)] {
                runRenderJob(self, fresh, key, work);
            }).detach();
        } catch (const std::exception&) {
            // This render alone fails, and the paste waiting for it hears so.
            runRenderJob(self, fresh, key, [](RenderJob&, const std::function<bool()>&) { fail("clipboard_transfer_failed"); });
        }
    }
    return fresh;
}

// Returns an empty string on success and a reason code otherwise. It wakes when the event is set,
// or every 100 ms to see whether the wait still makes sense.
std::string PullOffer::Impl::waitJob(const std::shared_ptr<RenderJob>& job) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        // Only a cancel that arrives during this wait ends it. With the counter at 3 on entry, a
        // change to 4 stops the wait, while the cancels that brought it to 3 are ignored.
        generation = cancelGeneration;
    }
    changeWaiters(1);
    // Takes the waiter off the count on each way out, exceptions included.
    struct Done {
        Impl& impl;
        ~Done() { impl.changeWaiters(-1); }
    } done{*this};
    for (;;) {
        // Looked at before the first wait, so an inline or already finished job returns without
        // sleeping.
        if (job->done) return job->error;
        sharedPullWaitAccess().wait(job->event, 100);
        if (job->done) return job->error;
        std::function<bool()> check;
        {
            std::lock_guard lock(mutex);
            if (cancelGeneration != generation) {
                // The work sees this flag through its cancelled predicate and winds down by
                // itself; the waiter leaves without waiting for that. The job may be shared, so
                // the flag stops it for its other waiters too.
                job->cancelled = true;
                return cancelReason;
            }
            if (failed) {
                job->cancelled = true;
                return failReason;
            }
            // Copied under the lock and called without it, so a slow clipboard query doesn't hold
            // up other users of the offer.
            check = clipboardCheck;
        }
        bool current = true;
        if (check) {
            try {
                current = check();
            } catch (...) {
                // A check that throws proves nothing about the clipboard, so the paste carries on.
                current = true;
            }
        }
        if (!current) {
            job->cancelled = true;
            return "clipboard_changed";
        }
    }
}

// Reads one file from offset 0 to its end in pieces of at most 65536 bytes, handing each to sink
// in order and leaving the hex hash in digest. It takes mutex itself, so callers must not hold it;
// sink runs outside the lock.
void PullOffer::Impl::readFile(std::uint64_t fileIndex, std::string& digest,
                               const std::function<void(const std::uint8_t*, std::uint64_t)>& sink,
                               const std::function<bool()>& cancelled) {
    if (!alive()) fail("clipboard_cancelled");
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mutex);
        if (fileIndex >= fileItems.size()) fail("clipboard_transfer_failed");
        size = items[fileItems[fileIndex]].size;
    }
    // An empty file opens no range and never calls sink, yet still gets the digest of empty input,
    // so stage() can finish it like the others.
    if (size == 0) {
        digest = host::sha256Hex(std::string_view());
        return;
    }
    auto range = openRange(fileIndex, 0);
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        if (!alive()) fail("clipboard_cancelled");
        bool end = false;
        const std::uint64_t n = read(range, buffer.data(), buffer.size(), end, cancelled);
        // The read that reports the end passes nothing to sink.
        if (end) break;
        sink(buffer.data(), n);
    }
    std::lock_guard lock(mutex);
    digest = range->hash->hexDigest();
}

// Returns the bytes of one item, from the cache or through a job shared by key, or null with error
// set. The result is shared rather than copied, and remains valid after its cache entry is gone.
std::shared_ptr<const std::vector<std::uint8_t>> PullOffer::Impl::item(std::uint64_t fileIndex, std::string& error) {
    const std::string key = "item" + std::to_string(fileIndex);
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mutex);
        if (failed) {
            error = failReason;
            return nullptr;
        }
        auto cached = itemCache.find(key);
        if (cached != itemCache.end()) {
            if (sharedPullWaitAccess().now() - cached->second.at < kReuseFor) return cached->second.bytes;
            // Too old to reuse. Erasing it also drops the cache's hold on the bytes before a new
            // pull begins.
            itemCache.erase(cached);
        }
        if (fileIndex >= fileItems.size()) {
            error = "clipboard_transfer_failed";
            return nullptr;
        }
        size = items[fileItems[fileIndex]].size;
    }
    // The job caches the item before it counts as finished, and a render that comes after it
    // finished finds the cache under the same lock as the jobs: one pull serves every render that
    // overlaps it, however the threads interleave.
    const auto fresh = [this, key] {
        auto cached = itemCache.find(key);
        return cached != itemCache.end() && sharedPullWaitAccess().now() - cached->second.at < kReuseFor;
    };
    // Capturing this is enough, because job() holds a shared_ptr to the Impl until the work has
    // ended.
    auto running = job(key, [this, key, fileIndex, size](RenderJob& job, const std::function<bool()>& cancelled) {
        // The room grows with what the client sends: its declared size alone holds nothing.
        std::vector<std::uint8_t> buffer;
        std::string digest;
        readFile(fileIndex, digest,
                 [&](const std::uint8_t* data, std::uint64_t n) { appendArrived(buffer, data, static_cast<std::size_t>(n), size); },
                 cancelled);
        // A transfer that ends short of the declared size is refused, so a truncated item never
        // reaches the cache.
        if (buffer.size() != size) fail("clipboard_transfer_failed");
        // One copy, which the cache, the job and every render share.
        auto whole = std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer));
        std::lock_guard lock(mutex);
        // A pull that ends after a failure or a cancel is not kept, so a later render starts a new
        // one.
        if (!failed && !job.cancelled) itemCache[key] = CachedItem{sharedPullWaitAccess().now(), whole};
        job.item = std::move(whole);
    }, fresh);
    error = waitJob(running);
    if (!error.empty()) return nullptr;
    std::lock_guard lock(mutex);
    // The offer can fail between the end of the job and this lock, and that failure outranks the
    // bytes.
    if (failed) {
        error = failReason;
        return nullptr;
    }
    // Empty when job() found the cache already filled and returned a job that did no work. The
    // bytes are then taken from the cache.
    if (running->item) return running->item;
    auto cached = itemCache.find(key);
    if (cached == itemCache.end()) {
        error = "clipboard_transfer_failed";
        return nullptr;
    }
    return cached->second.bytes;
}

std::optional<FilledBlock> PullOffer::Impl::renderPng(std::string& error) {
    std::shared_ptr<const std::vector<std::uint8_t>> png = item(0, error);
    if (!png) return std::nullopt;
    // The block has at least one byte; empty input would give a single zero byte.
    const std::size_t size = std::max<std::size_t>(png->size(), 1);
    return FilledBlock{size, [png = std::move(png)](std::uint8_t* out) {
                           if (png->empty()) {
                               out[0] = 0;
                           } else {
                               std::memcpy(out, png->data(), png->size());
                           }
                       }};
}

std::optional<FilledBlock> PullOffer::Impl::renderDib(bool useV5, std::uint32_t width, std::uint32_t height,
                                                     std::string& error) {
    // From the one pulled copy of the PNG (which its own format shares), decoded straight into
    // the bitmap's block: the PNG and that block are what a render holds (a CF_DIB also the
    // CF_DIBV5 it is made from).
    std::shared_ptr<const std::vector<std::uint8_t>> png = item(0, error);
    if (!png) return std::nullopt;
    // The block's size follows from the declared width and height, so it is known before anything
    // is decoded.
    if (useV5)
        return FilledBlock{dibV5Bytes(width, height),
                           [png = std::move(png), width, height](std::uint8_t* out) { pngToDibV5(*png, width, height, out); }};
    return FilledBlock{dibBytes(width, height), [png = std::move(png), width, height](std::uint8_t* out) {
                           // CF_DIB has no decoder of its own here: the PNG is decoded to a
                           // temporary CF_DIBV5, which is then converted into the block.
                           std::vector<std::uint8_t> v5(dibV5Bytes(width, height));
                           pngToDibV5(*png, width, height, v5.data());
                           dibV5ToDib(v5, width, height, out);
                       }};
}

// Pulls every file of the offer into a new directory and records the result in the job. It runs as
// the work of the "hdrop" job, and reports failure by throwing.
void PullOffer::Impl::stage(RenderJob& job, const std::function<bool()>& cancelled) {
    std::u16string directory;
    std::shared_ptr<Storage> store;
    std::vector<Item> treeItems;
    std::uint64_t total = 0;
    {
        // Copied so that the rest can run unlocked: readFile locks mutex for each file.
        std::lock_guard lock(mutex);
        directory = options.stagingDirectory;
        store = options.storage;
        treeItems = items;
        total = totalBytes;
    }
    if (directory.empty() || !store) fail("clipboard_busy");
    const TransferFileAccess& files = store->files();
    // The receipt and the free space are checked before the first byte is pulled, so a tree that
    // can't be completed costs no transfer.
    if (!treeReceiptFits(treeItems)) fail("clipboard_entry_count_limit");
    requireClipboardStorageRoom(directory, total, {}, files);
    const SourceLimits limits{200000, kMaxSafe, kMaxSafe, 67108864, 200000, 512, 1024, 67108864};
    auto tree = prepareIncomingTree(directory, treeItems, limits, files);
    // Counts files, not items, and so matches the index readFile expects. For the items dir, file,
    // file it is 0 and then 1, as folders are passed over without moving it.
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < treeItems.size(); ++i) {
        if (treeItems[i].kind != "file") continue;
        std::uint64_t offset = 0;
        std::string digest;
        readFile(position,
                 digest,
                 [&](const std::uint8_t* data, std::uint64_t n) {
                     tree->writeChunk(position, offset, std::span<const std::uint8_t>(data, n));
                     // readFile delivers the pieces in order, so the running offset is the place
                     // of the next one.
                     offset += n;
                 },
                 cancelled);
        tree->finishFile(position, digest);
        job.digests.push_back(digest);
        ++position;
    }
    if (tree->finishedCount() != tree->fileCount()) fail("clipboard_transfer_failed");
    const auto entries = tree->treeEntries();
    // The receipt comes before markCommitted, so a receipt that can't be written leaves the tree
    // uncommitted.
    writeTreeReceipt(directory, tree->directory(), entries, files);
    tree->markCommitted();
    job.entries = entries;
    job.topLevelPaths = tree->topLevelPaths();
    job.transferDirectory = tree->directory();
    for (const auto& entry : entries) {
        if (entry.isDirectory) continue;
        std::uint32_t attributes = 0;
        std::uint64_t size = 0;
        std::uint64_t time = 0;
        // Size and time are read back from disk after writing, as the baseline for
        // StagedFile::unchanged. Folders are left out because openStream looks up stagedFiles by
        // file index.
        if (!files.attributesEx(entry.sourcePath, attributes, size, time)) fail("clipboard_transfer_failed");
        job.stagedFiles.push_back(StagedFile{entry.sourcePath, size, time});
    }
}

// Gives the caller a finished "hdrop" job, reusing the last one while it is recent and untouched
// on disk. Returns false with error set otherwise.
bool PullOffer::Impl::stagedCopy(std::shared_ptr<RenderJob>& result, std::string& error) {
    {
        std::lock_guard lock(mutex);
        if (failed) {
            error = failReason;
            return false;
        }
        if (staged && sharedPullWaitAccess().now() - stagedAt < kReuseFor && staged->stagedCopyValid()) {
            result = staged;
            return true;
        }
        // The old copy is expired or was altered. Dropping it here also stops openStream from
        // serving files out of it.
        staged.reset();
    }
    auto running = job("hdrop", [this](RenderJob& job, const std::function<bool()>& cancelled) { stage(job, cancelled); });
    error = waitJob(running);
    if (!error.empty()) return false;
    std::lock_guard lock(mutex);
    if (failed) {
        error = failReason;
        return false;
    }
    // Several renders may have waited on one job. Each stores the same pointer, and a later one
    // merely moves stagedAt on.
    staged = running;
    stagedAt = sharedPullWaitAccess().now();
    result = running;
    return true;
}

// Serves a file from the staged copy when that is recent and this one file is unchanged; otherwise
// it returns a stream that pulls from the other side.
ClipStream* PullOffer::Impl::openStream(std::uint64_t fileIndex) {
    StagedFile file;
    bool local = false;
    {
        std::lock_guard lock(mutex);
        if (!failed && staged && sharedPullWaitAccess().now() - stagedAt < kReuseFor &&
            fileIndex < staged->stagedFiles.size() && staged->stagedFiles[fileIndex].unchanged()) {
            // Copied out so that the file is opened without holding mutex.
            file = staged->stagedFiles[fileIndex];
            local = true;
        }
    }
    if (local) {
        // The local open can still fail after the check, in which case the pulling stream below
        // takes over.
        if (ClipStream* stream = openLocalFileStream(file.path, unixMsOfFileTime(file.lastWriteTime))) return stream;
    }
    return new PullStream(shared_from_this(), fileIndex);
}

// ---- Local trees ----

namespace {

// The local tree published last: its data object, on which the slot keeps a reference, and the
// folder its files came from. The mutex guards both.
struct LocalTreeSlot {
    std::mutex mutex;
    PullDataObject* object = nullptr;
    std::u16string folder;
};
// Made on first use and kept until the process ends, because the check registered here holds a
// plain pointer to it. The static initialiser registers that check exactly once, even when several
// threads arrive together.
LocalTreeSlot& localTreeSlot() {
    static LocalTreeSlot* slot = [] {
        auto* s = new LocalTreeSlot();
        setPublishedLocalTreeCheck([s](const std::u16string& folder) {
            std::lock_guard lock(s->mutex);
            // The folder counts as published only while the object is still the clipboard's
            // content; once another program copies something, the answer is false without the slot
            // being cleared.
            return s->object != nullptr && samePath(sharedTransferFileAccess(), s->folder, folder) &&
                   sharedOleClipboard().isCurrent(s->object);
        });
        return s;
    }();
    return *slot;
}

}  // namespace

// Builds a data object over files already on this machine. The caller owns the reference it gets
// back and has to release it.
PullDataObject* createLocalTreeObject(const std::vector<TreeEntry>& entries) {
    if (entries.empty() || entries.size() > 200000) fail("clipboard_path_too_long");
    for (const auto& entry : entries)
        if (entry.path.empty() || entry.path.size() > 259) fail("clipboard_path_too_long");
    auto tree = std::make_shared<VirtualTree>();
    auto paths = std::make_shared<std::vector<std::pair<std::u16string, std::int64_t>>>();
    const TransferFileAccess& files = sharedTransferFileAccess();
    for (const auto& entry : entries) {
        Item item;
        item.kind = entry.isDirectory ? "dir" : "file";
        item.size = entry.isDirectory ? 0 : entry.size;
        item.path = entry.path;
        item.attributes = entry.attributes & kKeptAttributes;
        std::uint32_t attributes = 0;
        std::uint64_t size = 0;
        std::uint64_t time = 0;
        // The time is read from the source now. A source that can't be queried gets 0 rather than
        // failing the whole tree.
        const std::int64_t ms = files.attributesEx(entry.sourcePath, attributes, size, time) ? unixMsOfFileTime(time) : 0;
        tree->items.push_back(item);
        tree->modifiedTimes.push_back(ms);
        if (entry.isDirectory) {
            tree->itemFiles.push_back(-1);
        } else {
            // The file's place in paths, which holds files only. openStream below uses it as its
            // index.
            tree->itemFiles.push_back(static_cast<std::int64_t>(paths->size()));
            paths->emplace_back(entry.sourcePath, ms);
        }
    }
    // The closure shares ownership of paths, so streams can be opened long after this function has
    // returned.
    tree->openStream = [paths](std::uint64_t file) -> ClipStream* {
        if (file >= paths->size()) return nullptr;
        return openLocalFileStream((*paths)[file].first, (*paths)[file].second);
    };
    return new PullDataObject(std::move(tree));
}

std::uint32_t publishLocalTree(const std::vector<TreeEntry>& entries, ExpectedSequence expected,
                               const ClipboardWriteSystem& system) {
    PullDataObject* object = createLocalTreeObject(entries);
    std::uint32_t sequence = 0;
    try {
        sequence = publishDataObject(object, expected, system);
    } catch (...) {
        // Publication failed, so the reference from createLocalTreeObject is given back here. On
        // success it passes to the slot instead.
        object->release();
        throw;
    }
    PullDataObject* previous = nullptr;
    {
        LocalTreeSlot& slot = localTreeSlot();
        std::lock_guard lock(slot.mutex);
        previous = slot.object;
        slot.object = object;
        // entries can't be empty here, since createLocalTreeObject refuses that. The folder is
        // taken from the first entry alone.
        slot.folder = parentPath(entries.front().sourcePath);
    }
    // Released after the slot's lock is gone, so that tearing the old object down never runs under
    // it.
    if (previous != nullptr) previous->release();
    return sequence;
}

// ---- Publication ----

std::uint32_t publishPullOffer(const std::shared_ptr<PullOffer>& offer, ExpectedSequence expected) {
    PullDataObject* object = offer->dataObject();
    // An extra reference held across the publication and given back by the guard below, whether
    // publishDataObject returns or throws.
    object->addRef();
    {
        std::weak_ptr<PullOffer> weak = offer;
        std::lock_guard lock(offer->impl()->mutex);
        // Installed before publishing, so that the first paste already finds it in waitJob. The
        // offer is held weakly: a strong pointer stored in its own Impl would be a cycle that
        // keeps both alive. The object's address is compared only while the offer lives.
        offer->impl()->clipboardCheck = [weak, object] {
            auto alive = weak.lock();
            return alive && sharedOleClipboard().isCurrent(object);
        };
    }
    struct Release {
        PullDataObject* object;
        ~Release() { object->release(); }
    } release{object};
    return publishDataObject(object, expected);
}

bool isPullOfferOnClipboard(const std::shared_ptr<PullOffer>& offer) {
    return sharedOleClipboard().isCurrent(offer->dataObject());
}

std::uint32_t withdrawPullOffer(const std::shared_ptr<PullOffer>& offer) {
    try {
        // Content that something else has put on the clipboard since is left alone.
        if (!sharedOleClipboard().isCurrent(offer->dataObject())) return 0;
        // A null object empties the clipboard; a negative result is a failed HRESULT.
        if (sharedOleClipboard().setClipboard(nullptr) < 0) return 0;
        const std::uint32_t sequence = sharedClipboardSystem().sequenceNumber();
        // The emptying changed the sequence number too, so it is recorded as a change made by this
        // program.
        lastPublishedSequence.exchange(sequence);
        return sequence;
    } catch (...) {
        return 0;
    }
}

}  // namespace host::clipboard
