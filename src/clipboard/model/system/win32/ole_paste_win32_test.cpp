// A second process pastes from our data object as Explorer would: OleGetClipboard, the file
// descriptors, then FileContents of each file through IStream::Read. The parent publishes a
// local tree object from an OLE thread that keeps pumping messages; the child is this test
// program again, running only its child test.
#include <windows.h>

#include <ole2.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "clipboard/model/system/clipboard_testing.h"
#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/system/pull_publish.h"
#include "clipboard/model/files/source_files.h"
#include "foundation/platform/program_runner_testing.h"

namespace host::clipboard {
namespace {

namespace fs = std::filesystem;

std::string digest(const std::string& bytes) {
    Sha256Stream hash;
    // Feeds the hash in pieces of up to 65536 bytes: 150000 bytes go in as 65536, 65536 and 18928.
    // The pieces don't affect the digest, and an empty string skips the loop.
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
        hash.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min<std::size_t>(65536, bytes.size() - at)));
    return hash.hexDigest();
}

TEST(OlePaste, ASecondProcessReadsFileContents) {
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("zorvane-paste-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    // Larger than the child's 65536-byte buffer, so the file takes several reads.
    const std::string big(150000, 'q');
    // The temporary stream closes at the end of the statement, so the contents are on disk before
    // the tree is published.
    std::ofstream(folder / "small.txt", std::ios::binary) << "small";
    std::ofstream(folder / "big.bin", std::ios::binary) << big;
    // The order matters: the child prints the index of each file, and the checks below expect
    // small.txt as 0 and big.bin as 1.
    const std::vector<TreeEntry> entries = {
        {u"small.txt", (folder / "small.txt").u16string(), false, 5, 0},
        {u"big.bin", (folder / "big.bin").u16string(), false, big.size(), 0},
    };
    std::atomic<bool> published{false}, stop{false};
    std::string publishError;
    // Publishing, pumping and clearing all happen on this one thread. The child's calls on the
    // data object arrive as messages here, so without the pump its paste would hang.
    std::thread owner([&] {
        OleInitialize(nullptr);
        try {
            publishLocalTree(entries, std::nullopt);
        } catch (const std::exception& e) {
            publishError = e.what();
        }
        // Set after a failed publish too, or the main thread would wait forever. The atomic store
        // comes after publishError is written, which makes the string readable there.
        published = true;
        while (!stop) {
            // Wakes for a message or after 20 ms, so a stop is noticed soon even when no messages
            // come.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        // Takes the object off the clipboard while OLE is still initialized on the thread that put
        // it there.
        OleSetClipboard(nullptr);
        OleUninitialize();
    });
    while (!published) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host::ProgramRun run;
    if (publishError.empty()) {
        // Without this variable the child test skips itself. It is removed after the run, so that
        // the same test still skips when this process reaches it.
        SetEnvironmentVariableW(L"ZORVANE_PASTE_CHILD", L"1");
        run = host::runProgram(host::builtProgram("clipboard_tests"), {"--gtest_filter=OlePasteChild.*"}, {},
                               std::chrono::seconds(60));
        SetEnvironmentVariableW(L"ZORVANE_PASTE_CHILD", nullptr);
    }
    // The thread is joined before the folder goes, as the files may be read while the object is
    // published. It also comes before the first ASSERT, which returns from the function:
    // destroying a joinable thread would end the program.
    stop = true;
    owner.join();
    fs::remove_all(folder);
    ASSERT_EQ(publishError, "");
    // The skip applies under Wine alone. Elsewhere an "unsupported:" line leads to a missing
    // digest, and the checks below fail with the child's output.
    if (host::runningUnderWine() && run.out.find("unsupported:") != std::string::npos)
        GTEST_SKIP() << "Wine's OLE clipboard does not serve this to another process: "
                     << run.out.substr(run.out.find("unsupported:"));
    EXPECT_NE(run.out.find("file 0 " + digest("small")), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("file 1 " + digest(big)), std::string::npos) << run.out << run.err;
}

// The paster: prints "file <index> <sha256>" for each file, or "unsupported: <step> <hresult>".
// A program pasting the client's text from our data object gets the block the offer wrote in
// place: the real GlobalAlloc'd medium, the text and its NUL unit.
TEST(OlePaste, AClientTextIsWrittenIntoTheBlockThePasterGets) {
    ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
    struct Seqs {
        std::mutex mutex;
        std::vector<std::uint64_t> seqs;
    };
    // Held by shared pointer, so the list lives as long as any copy of the hook does.
    auto seqs = std::make_shared<Seqs>();
    PullHooks hooks;
    // Just notes the request number; the client thread below picks it up and answers.
    hooks.sendPull = [seqs](std::uint64_t seq, const std::string&, std::uint64_t, std::uint64_t) {
        std::lock_guard lock(seqs->mutex);
        seqs->seqs.push_back(seq);
    };
    hooks.sendCancel = [](std::uint64_t) {};
    hooks.sendChunkAck = [](std::uint64_t, std::uint64_t, std::uint64_t) {};
    hooks.readersWaiting = [](bool) {};
    const std::string text = "h\xC3\xA9llo";  // "héllo": five units, six bytes
    // The item is announced with its UTF-8 size, 6 bytes, not its number of characters.
    auto offer = PullOffer::createContent("t", "text", {testing::item("text", text.size())}, hooks, PullTimeouts{},
                                          PullRenderPolicy{});
    // Holds the error text, despite its name: empty means that publishing and fetching the object
    // worked.
    std::string published;
    try {
        publishPullOffer(offer, std::nullopt);
    } catch (const std::exception& e) {
        published = e.what();
    }
    IDataObject* object = nullptr;
    if (published.empty() && FAILED(OleGetClipboard(&object))) published = "OleGetClipboard failed";
    std::atomic<bool> stop{false};
    // Plays the remote client. It needs its own thread because the main thread is inside GetData
    // while the text is being delivered.
    std::thread client([&] {
        while (!stop) {
            std::uint64_t seq = 0;
            {
                // The lock covers just the look at the list and is gone before the offer is
                // called. A seq of 0 stands for no request yet.
                std::lock_guard lock(seqs->mutex);
                if (!seqs->seqs.empty()) seq = seqs->seqs.front();
            }
            if (seq != 0) {
                // The whole text goes in one chunk, followed by its digest. The thread then ends,
                // so just the first request is answered.
                offer->acceptChunk(seq, 0, std::vector<std::uint8_t>(text.begin(), text.end()));
                offer->finishItem(seq, digest(text));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::uint8_t> block;
    // Starts as a failure, so the test can't pass when there was no object to ask.
    HRESULT hr = E_FAIL;
    if (object != nullptr) {
        FORMATETC f{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        hr = object->GetData(&f, &medium);
        if (SUCCEEDED(hr) && medium.tymed == TYMED_HGLOBAL) {
            const auto* p = static_cast<const std::uint8_t*>(GlobalLock(medium.hGlobal));
            if (p != nullptr) block.assign(p, p + GlobalSize(medium.hGlobal));
            GlobalUnlock(medium.hGlobal);
        }
        if (SUCCEEDED(hr)) ReleaseStgMedium(&medium);
        object->Release();
    }
    // Ends the client's loop in case no request ever came. As in the first test, join and cleanup
    // come before the first ASSERT.
    stop = true;
    client.join();
    OleSetClipboard(nullptr);
    OleUninitialize();
    ASSERT_EQ(published, "");
    ASSERT_EQ(hr, S_OK);
    const std::vector<std::uint8_t> expected = testing::unicodeTextBlock(u"h\u00e9llo");
    // Must come before the resize, which would fill a short block with zeros: one of 10 bytes,
    // lacking the NUL, would grow to 12 and compare equal.
    ASSERT_GE(block.size(), expected.size());
    block.resize(expected.size());  // the system may round a block up
    EXPECT_EQ(block, expected);
}

TEST(OlePasteChild, Paste) {
    // With no buffer the call returns the size needed, which is 2 for "1" and its NUL, and 0 when
    // the variable is not set.
    if (GetEnvironmentVariableW(L"ZORVANE_PASTE_CHILD", nullptr, 0) == 0) GTEST_SKIP() << "the paster's child process only";
    OleInitialize(nullptr);
    // Goes to standard output, where the parent looks for the "unsupported:" prefix. The child
    // itself doesn't fail on these steps; the parent judges by what was printed.
    auto report = [](const char* step, HRESULT hr) {
        std::printf("unsupported: %s 0x%08lx\n", step, static_cast<unsigned long>(hr));
    };
    IDataObject* object = nullptr;
    HRESULT hr = OleGetClipboard(&object);
    if (FAILED(hr) || object == nullptr) {
        report("OleGetClipboard", hr);
        OleUninitialize();
        return;
    }
    // Registering the same name gives the same id in both processes, so these formats match the
    // ones the parent offers.
    const CLIPFORMAT descriptorFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"FileGroupDescriptorW"));
    const CLIPFORMAT contentsFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"FileContents"));
    FORMATETC f{descriptorFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    hr = object->GetData(&f, &medium);
    UINT count = 0;
    if (SUCCEEDED(hr)) {
        auto* group = static_cast<FILEGROUPDESCRIPTORW*>(GlobalLock(medium.hGlobal));
        // The count is copied out before the block is unlocked and freed. If the lock fails it is
        // 0 and no file lines are printed.
        count = group != nullptr ? group->cItems : 0;
        GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
    } else {
        report("GetData(FileGroupDescriptorW)", hr);
    }
    for (UINT i = 0; i < count; ++i) {
        // lindex picks the file by its place in the descriptor list, whereas the descriptor
        // request above uses -1 for the whole.
        FORMATETC c{contentsFormat, nullptr, DVASPECT_CONTENT, static_cast<LONG>(i), TYMED_ISTREAM};
        STGMEDIUM m{};
        hr = object->GetData(&c, &m);
        if (FAILED(hr) || m.tymed != TYMED_ISTREAM) {
            report("GetData(FileContents)", hr);
            continue;
        }
        std::string bytes;
        std::vector<char> buffer(65536);
        for (;;) {
            ULONG read = 0;
            hr = m.pstm->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read);
            // Appended before the result is checked, because a last read may return S_FALSE
            // together with bytes.
            bytes.append(buffer.data(), read);
            if (FAILED(hr)) report("IStream::Read", hr);
            // A short read with S_OK goes on. With full buffers big.bin arrives as 65536, 65536
            // and 18928 bytes; the loop then ends on S_FALSE or on a read of 0.
            if (hr != S_OK || read == 0) break;
        }
        ReleaseStgMedium(&m);
        // Printed after a failed read as well; the digest of a partial file doesn't match what the
        // parent expects.
        std::printf("file %u %s\n", i, digest(bytes).c_str());
    }
    std::fflush(stdout);
    // The object is released while OLE is still initialized on this thread.
    object->Release();
    OleUninitialize();
}

}  // namespace
}  // namespace host::clipboard
