// --plot files: a PNG with its signature and size, and an SVG that parses as
// XML, for a call's timeline and for a load run.
#include "plot.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <expat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace iaxphone;
using iaxphone_test::TempDir;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which check_file then fails on size or on the missing root.
std::string bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses the file as XML; returns the root element's name, or "" when it is
// not well-formed.
std::string xml_root(const std::string &text) {
    // Expat takes a plain function pointer, so the lambda cannot capture; the result travels
    // through the user data pointer instead.
    struct State {
        std::string root;
    } st;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &st);
    XML_SetStartElementHandler(p, [](void *data, const XML_Char *name, const XML_Char **) {
        auto *s = static_cast<State *>(data);
        // The handler runs for every start tag in document order, so only the first name is the
        // root's.
        if (s->root.empty())
            s->root = name;
    });
    // The final 1 marks this buffer as the end of the document, which makes a truncated or empty
    // file an error.
    bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    // The root may already be stored when a later part fails to parse, so the status decides.
    return ok ? st.root : "";
}

void check_file(const std::string &path) {
    std::string b = bytes_of(path);
    if (path.ends_with(".png") || path.ends_with(".PNG")) {
        // Guards the fixed offsets below; ASSERT leaves only this function, and the caller goes on
        // to the next file.
        ASSERT_GE(b.size(), 24u);
        EXPECT_EQ(b.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(b.substr(12, 4), "IHDR");
        // Unsigned bytes avoid sign extension in the shifts. The width is big-endian: 0, 0, 3, 192
        // gives 3 * 256 + 192 = 960.
        const auto *u = reinterpret_cast<const unsigned char *>(b.data());
        EXPECT_EQ((u[16] << 24) | (u[17] << 16) | (u[18] << 8) | u[19], 960) << "width";
    } else {
        // The last name has the lead: svg:svg or svg, by the namespace.
        std::string root = xml_root(b);
        EXPECT_TRUE(root.ends_with("svg")) << "root '" << root << "' of " << b.substr(0, 200);
    }
}

EndpointReport sample_call(double offset) {
    EndpointReport r;
    for (int i = 0; i < 40; ++i)
        r.timeline.push_back(TimelineSample{offset + i * 0.25, 40 + i % 7, 3 + i % 5,
                                            i < 4 ? -1 : 1, i < 4 ? -1 : 2, i < 8 ? -1 : 60});
    // Both losses fall inside the samples' span, which runs from offset to offset + 9.75.
    r.losses = {{offset + 2.0, 1}, {offset + 6.5, 3}};
    return r;
}

} // namespace

TEST(Plot, CallTimelinesAndLoadRunsAreValidPngAndSvg) {
    TempDir dir;
    // The 1.5 offset makes the two timelines overlap only in part: 0 to 9.75 and 1.5 to 11.25.
    EndpointReport a = sample_call(0), b = sample_call(1.5), empty;
    std::vector<double> setup;
    std::vector<std::pair<double, int>> active;
    std::vector<std::pair<double, double>> setup_at;
    for (int i = 0; i < 200; ++i) {
        // Scatters values over 120 to 179 without randomness: 120, 157, 134, 171 and so on.
        setup.push_back(120 + (i * 37) % 60);
        setup_at.emplace_back(i * 0.1, setup.back());
        // Climbs by one per step to 50 at 5.0, then stays flat.
        active.emplace_back(i * 0.1, std::min(i, 50));
    }
    for (const char *ext : {".png", ".svg", ".PNG"}) {
        SCOPED_TRACE(ext);
        std::string err;
        const std::string one = dir.file(std::string("one") + ext),
                          many = dir.file(std::string("many") + ext),
                          none = dir.file(std::string("none") + ext),
                          load = dir.file(std::string("load") + ext);
        ASSERT_TRUE(plot_calls(one, "one call", {&a}, err)) << err;
        ASSERT_TRUE(plot_calls(many, "two calls", {&a, &b}, err)) << err;
        // A call that ended before any figure came still gives a picture.
        ASSERT_TRUE(plot_calls(none, "nothing", {&empty}, err)) << err;
        ASSERT_TRUE(plot_load(load, "load", setup, setup_at, active, err)) << err;
        ASSERT_TRUE(plot_load(dir.file(std::string("noload") + ext), "none", {}, {}, {}, err))
            << err;
        for (const std::string &f : {one, many, none, load})
            check_file(f);
    }
}

TEST(Plot, OnlyPngAndSvgAreAcceptedAndAnUnwritablePathFails) {
    for (const char *ok : {"a.png", "b.svg", "C.PNG", "dir/d.Svg"})
        EXPECT_TRUE(plot_path_ok(ok)) << ok;
    for (const char *bad : {"a.jpg", "png", ".png", "a.png.txt", ""})
        EXPECT_FALSE(plot_path_ok(bad)) << bad;
    // An empty report plots successfully in the test above, so a failure here comes from the path.
    EndpointReport r;
    std::string err;
    for (const char *path : {"/nonexistent-dir/x.png", "/nonexistent-dir/x.svg"}) {
        EXPECT_FALSE(plot_calls(path, "t", {&r}, err)) << path;
        // err is reused across both paths, so the exact match also shows that the second message
        // replaces the first.
        EXPECT_EQ(err,
                  "cannot write the plot " + std::string(path) + ": No such file or directory");
    }
}
