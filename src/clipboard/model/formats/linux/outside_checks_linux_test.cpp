// The image conversion and the HTML sanitizer checked by outside readers: PNGs decoded by Pillow
// (tools/image_pixels.py), sanitised fragments parsed by html5lib (tools/html_sanitizer_check.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "clipboard/model/formats/html_sanitizer.h"
#include "clipboard/model/formats/images.h"
#include "clipboard/model/formats/images_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"

namespace host::clipboard {
namespace {

using host::Json;

std::string tool(const char* name) { return std::string(ZORVANE_SOURCE_DIR) + "/tools/" + name; }

TEST(ClipboardOutsideChecks, PillowReadsEveryConvertedBitmap) {
    host::ScopedLinuxRoot root;
    const auto cases = testing::dibCases();
    std::vector<std::string> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto block = testing::buildDibBlock(cases[i].dib);
        const PngImage png = dibToPng(block.data(), block.size());
        const std::string file = (root.path() / ("case" + std::to_string(i) + ".png")).string();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.png.data()),
                                                    static_cast<std::streamsize>(png.png.size()));
        files.push_back(file);
    }
    const host::ProgramRun run = host::runProgram("/usr/bin/python3", [&] {
        std::vector<std::string> args = {tool("image_pixels.py")};
        args.insert(args.end(), files.begin(), files.end());
        return args;
    }());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(std::getline(lines, line));
        const Json decoded = host::parseControlJson(line);
        EXPECT_EQ(host::jsonString(&host::jsonMember(&decoded, "mode")), cases[i].alphaPng ? "RGBA" : "RGB");
        const Json& rgba = host::jsonMember(&decoded, "rgba");
        ASSERT_TRUE(rgba.isArray());
        std::vector<std::uint8_t> bgra;
        for (const Json& p : std::get<host::JsonArray>(rgba)) {
            const auto& c = std::get<host::JsonArray>(p);
            for (int k : {2, 1, 0, 3}) bgra.push_back(static_cast<std::uint8_t>(std::get<double>(c[k])));
        }
        EXPECT_EQ(bgra, cases[i].bgra);
    }
}

// Hostile fragments: the known tricks, and many random assemblies of tags, attributes, values,
// quotes, references and comments.
std::vector<std::string> corpus() {
    std::vector<std::string> out = {
        "<script>alert(1)</script>", "<SCRIPT SRC=//x></SCRIPT>", "<scr<script>ipt>alert(1)</script>",
        "<img src=x onerror=alert(1)>", "<svg onload=alert(1)>", "<svg><script>1</script></svg>",
        "<math><mtext><script>1</script></mtext></math>", "<iframe srcdoc='<script>1</script>'>",
        "<a href=\"javascript:alert(1)\">x</a>", "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
        "<a href=\"&#106;avascript:alert(1)\">x</a>", "<a href=\" javascript:x\">x</a>",
        "<a href=\"java\nscript:x\">x</a>", "<a href='data:text/html,<script>1</script>'>x</a>",
        "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", "<p style=\"background:url(javascript:x)\">",
        "<p style=\"x:expr&#x65;ssion(1)\">", "<style>*{}</style>", "<<script>script>", "<!--<script>-->",
        "<!--><script>1</script>", "<a/href=javascript:x>y</a>", "<a href=javascript&colon;x>y</a>",
        "<b =onclick=alert(1)>", "<p onclick\n=x>", "<plaintext><script>", "<template><script>1</script></template>",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
        "<textarea><script>1</textarea>", "<title><script>1</title>", "<xmp><script>1</xmp>",
        "<a href=\"&amp;#106;avascript:x\">x</a>", "<img src=//evil.example/x.png>",
        "<table><td background=javascript:x>", "<div id=\"a\" onmouseover='x'>", "x</script><script>y",
    };
    const std::vector<std::string> tags = {"a", "img", "p", "b", "script", "style", "iframe", "svg", "math", "object",
                                           "embed", "div", "span", "table", "td", "font", "SCRIPT", "sCrIpT", "br",
                                           "frame", "audio", "video", "textarea", "title", "xmp", "noscript", "x"};
    const std::vector<std::string> names = {"href", "src", "onclick", "onerror", "ONLOAD", "style", "class", "title",
                                            "srcdoc", "formaction", "background", "on", "onx", "=onclick", "HREF"};
    const std::vector<std::string> values = {
        "javascript:alert(1)", "JaVaScRiPt:x", "java&#x0A;script:x", "&#x6A;avascript:x", "http://ok.example/",
        "https://ok.example/p", "mailto:a@b", "#frag", "data:image/png;base64,AA==", "data:text/html,x",
        "vbscript:x", "//evil", "/rel", "url(x)", "color:red", "expression(x)", "\" onclick=\"x", "' onerror='x",
        "&quot; onclick=x", "&lt;script&gt;", "x\tonclick=y", ""};
    const std::vector<std::string> joiners = {"", " ", "\n", "/", "//", "\t"};
    std::mt19937 random(2024);
    auto pick = [&](const std::vector<std::string>& v) { return v[random() % v.size()]; };
    for (int i = 0; i < 3000; ++i) {
        std::string fragment;
        const int parts = 1 + static_cast<int>(random() % 6);
        for (int p = 0; p < parts; ++p) {
            const int kind = static_cast<int>(random() % 6);
            if (kind == 0) {
                fragment += "text&amp;<";
            } else if (kind == 1) {
                fragment += "</" + pick(tags) + pick(joiners) + ">";
            } else if (kind == 2) {
                fragment += "<!--" + pick(tags) + (random() % 2 ? "-->" : "--!>");
            } else {
                fragment += "<" + pick(tags);
                const int attributes = static_cast<int>(random() % 4);
                for (int a = 0; a < attributes; ++a) {
                    const char* quote = random() % 3 == 0 ? "\"" : (random() % 2 ? "'" : "");
                    fragment += pick(joiners).empty() ? " " : pick(joiners);
                    fragment += pick(names) + "=" + quote + pick(values) + quote;
                }
                fragment += random() % 5 == 0 ? "/>" : ">";
                fragment += pick(values);
            }
        }
        out.push_back(fragment);
    }
    return out;
}

TEST(ClipboardOutsideChecks, Html5libFindsNoActiveContent) {
    host::JsonArray outputs;
    for (const std::string& fragment : corpus()) outputs.emplace_back(sanitizeHtml(fragment));
    const Json list(std::move(outputs));
    const host::ProgramRun run =
        host::runProgram("/usr/bin/python3", {tool("html_sanitizer_check.py")}, host::serializeJson(&list), std::chrono::seconds(120));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::size_t cut = run.out.find("\"violations\"");
    ASSERT_NE(cut, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"checked\": " + std::to_string(std::get<host::JsonArray>(list).size())), std::string::npos);
    EXPECT_NE(run.out.find("\"violations\": []"), std::string::npos) << run.out.substr(0, 4000);

    // The same reader finds the active content of the unsanitised fragments.
    host::JsonArray raw;
    for (const std::string& fragment : corpus()) {
        raw.emplace_back(fragment);
        if (raw.size() == 40) break;
    }
    const Json rawList(std::move(raw));
    const host::ProgramRun control =
        host::runProgram("/usr/bin/python3", {tool("html_sanitizer_check.py")}, host::serializeJson(&rawList));
    ASSERT_EQ(control.exitCode, 0) << control.err;
    for (const char* found : {"element script", "attribute onerror", "href javascript", "element svg", "element math"})
        EXPECT_NE(control.out.find(found), std::string::npos) << found;
}

}  // namespace
}  // namespace host::clipboard
