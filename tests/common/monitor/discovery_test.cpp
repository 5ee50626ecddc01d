// Reader discovery: the reader list file, and the monitor's reports seen
// through a recording sink over a scripted USB bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/monitor/libusb_dev.h"
#include "common/monitor/reader_context.h"
#include "tests/common/monitor/fake_usb.h"

using namespace qxtest;

namespace {

// Creates a uniquely named file under /tmp holding the given text and deletes it when the object
// goes out of scope; the tests hand its path to the reader-list parser.
class TempFile {
public:
    explicit TempFile(const std::string& text)
    {
        // mkstemp replaces the six trailing X characters in place, so the template has to be a
        // writable array and not a string literal.
        char name[] = "/tmp/qx_reader_list_XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path_ = name;
        // The temporary stream reopens the file by name, writes the text and closes at the end of
        // this statement, so the file is complete before the constructor returns.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string Plist(const std::string& dict)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dict +
           "</dict>\n</plist>\n";
}

// Builds one plist key followed by an array of strings; for example, Array("ifdProductID",
// {"5104"}) gives the key line, "<array>", one "<string>5104</string>" line and "</array>".
std::string Array(const std::string& key, std::initializer_list<const char*> values)
{
    std::string s = "<key>" + key + "</key>\n<array>\n";
    for (const char* v : values) s += std::string("<string>") + v + "</string>\n";
    return s + "</array>\n";
}

// name becomes the gtest parameter suffix through the lambda at the end of the instantiation, so
// it must stay a valid identifier. vids and pids are the exact vectors expected from the parser,
// in order and with duplicates kept.
struct ListCase {
    const char* name;
    std::string text;
    std::vector<uint16_t> vids;
    std::vector<uint16_t> pids;
};

class ReaderList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ReaderList, ReadsIdentifierArrays)
{
    const ListCase& c = GetParam();
    TempFile file(c.text);
    qx::ParseXmlCardRd parser;
    ASSERT_TRUE(parser.readXml(file.Path()));
    EXPECT_EQ(parser.GetVidVec(), c.vids);
    EXPECT_EQ(parser.GetPidVec(), c.pids);
}

// Between them, the cases expect the following: "0x3a7d", "3A7D" and "0x13A7D" all give 0x3A7D; a
// product array written before the vendor array gives no products; a non-hex entry such as "zzz"
// is dropped while its neighbours are kept; and keys other than the identifier arrays are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderList,
    ::testing::Values(
        ListCase{"VendorProductName",
                 Plist(Array("ifdVendorID", {"0x3A7D", "0x1234"}) + Array("ifdProductID", {"0x5101", "0x6000"}) +
                       Array("ifdFriendlyName", {"aRune Zarq", "Other"})),
                 {0x3A7D, 0x1234},
                 {0x5101, 0x6000}},
        ListCase{"IdentifierSpellings",
                 Plist(Array("ifdVendorID", {"0x3a7d", "3A7D", "0x13A7D"}) + Array("ifdProductID", {"5104"}) +
                       Array("ifdFriendlyName", {"x"})),
                 {0x3A7D, 0x3A7D, 0x3A7D},
                 {0x5104}},
        ListCase{"ProductArrayFirstGivesNoProducts",
                 Plist(Array("ifdProductID", {"0x5101"}) + Array("ifdVendorID", {"0x3A7D"})),
                 {0x3A7D},
                 {}},
        ListCase{"NonHexTextIsSkipped",
                 Plist(Array("ifdVendorID", {"zzz", "0x3A7D"}) + Array("ifdProductID", {"0x5109"})),
                 {0x3A7D},
                 {0x5109}},
        ListCase{"OtherKeysIgnored",
                 Plist("<key>ifdCapabilities</key>\n<string>0x00000000</string>\n" + Array("ifdVendorID", {"0x3A7D"}) +
                       Array("ifdProductID", {"0x5101"}) + Array("ifdFriendlyName", {"r"})),
                 {0x3A7D},
                 {0x5101}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

// Covers a missing path, an unterminated document and an empty file. In each case the bus uses the
// built-in lists: vendor 0x3A7D and products 0x5101, 0x5104 and 0x5109. FileExists gives -1 for
// the missing path and 0 for the empty file that exists.
TEST(ReaderListFile, MissingOrMalformedFallsBackToBuiltInLists)
{
    TempFile malformed("<plist><dict><key>ifdVendorID</key><array><string>0x1111");
    TempFile empty("");
    std::vector<uint16_t> builtinV = {0x3A7D}, builtinP = {0x5101, 0x5104, 0x5109};
    for (const std::string& path : {std::string("/nonexistent/Info.plist"), malformed.Path(), empty.Path()}) {
        // A null first option field, where Monitor::Start passes the fake bus, still lets the bus
        // report its identifier lists.
        qx::ReaderContext ctx(nullptr, {nullptr, path});
        qx::LibusbBus bus(&ctx, {nullptr, path});
        EXPECT_EQ(bus.VendorIds(), builtinV) << path;
        EXPECT_EQ(bus.ProductIds(), builtinP) << path;
    }
    EXPECT_EQ(qx::ParseXmlCardRd::FileExists("/nonexistent/Info.plist"), -1);
    EXPECT_EQ(qx::ParseXmlCardRd::FileExists(empty.Path()), 0);
    qx::ParseXmlCardRd parser;
    EXPECT_FALSE(parser.readXml(malformed.Path()));
}

TEST(ReaderListFile, SettingNamesTheList)
{
    TempFile list(Plist(Array("ifdVendorID", {"0x1111"}) + Array("ifdProductID", {"0x2222"})));
    // The variable is set before the context and bus are built and is removed before the checks,
    // so the list must be read during construction. Unsetting it keeps later tests in this process
    // on their own paths.
    setenv(qx::QX_READER_LIST_ENV, list.Path().c_str(), 1);
    qx::ReaderContext ctx(nullptr);
    qx::LibusbBus bus(&ctx);
    unsetenv(qx::QX_READER_LIST_ENV);
    EXPECT_EQ(bus.VendorIds(), std::vector<uint16_t>{0x1111});
    EXPECT_EQ(bus.ProductIds(), std::vector<uint16_t>{0x2222});
}

// Records what the monitor reports; owns accepted devices like a slot manager.
class RecordingSink : public qx::IReaderSink {
public:
    // Records "+name" and the current scan stamp, and does both even for names listed in refuse. A
    // refused device is counted and returned false without being kept. An accepted one is held by
    // unique_ptr until OnRemove.
    bool OnInsert(qx::qx_dev_t* dev, unsigned long* slotId) override
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back("+" + dev->GetName());
        // When no stamp function is set, every event is stamped 0.
        scans.push_back(stamp ? stamp() : 0);
        if (refuse.count(dev->GetName()) != 0) {
            refusals++;
            return false;
        }
        held.emplace_back(dev);
        return true;
    }
    // Logs the removal, then destroys the matching held device; it stops at the first pointer
    // match and does nothing else if the device is not held.
    void OnRemove(qx::qx_dev_t* dev) override
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back("-" + dev->GetName());
        scans.push_back(stamp ? stamp() : 0);
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->get() == dev) {
                held.erase(it);
                break;
            }
        }
    }
    void OnError() override {}

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    // Leaves held, refuse and refusals untouched, so devices accepted earlier stay owned across a
    // Clear.
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        events.clear();
        scans.clear();
    }
    std::vector<int> Scans()
    {
        std::lock_guard<std::mutex> g(lock);
        return scans;
    }
    // Checks every 10 ms; with the default 3000 ms that is up to 300 checks. It returns true as
    // soon as at least count events exist, so extra events do not make it fail.
    bool WaitFor(size_t count, int ms = 3000)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            if (Events().size() >= count) return true;
            usleep(10 * 1000);
        }
        return false;
    }

    // Guards every member below. The monitor thread calls OnInsert and OnRemove, so tests that
    // change refuse while the monitor may run must take this lock.
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<int> scans;  // bus scan during which each event came
    std::function<int()> stamp;
    std::vector<std::unique_ptr<qx::qx_dev_t>> held;
    std::set<std::string> refuse;
    int refusals = 0;
};

class Monitor : public ::testing::Test {
protected:
    FakeReader& Add(const std::string& bus, const std::string& file, uint16_t pid = 0x5101)
    {
        // Vendor 0x3A7D with the default product 0x5101 matches the built-in list that Start
        // selects.
        FakeReader& r = usb.AddReader(bus, file, kFeaturesTpdu, 271, 0x3A7D, pid);
        r.responder = BringUpResponder(nullptr);
        return r;
    }
    // Destroys the context, and with it the monitor, while the fake bus and sink are still alive.
    void TearDown() override { ctx.reset(); }

    FakeUsb usb;
    RecordingSink sink;
    std::unique_ptr<qx::ReaderContext> ctx;
    // The nonexistent list path makes the bus fall back to its built-in identifiers.
    void Start() { ctx.reset(new qx::ReaderContext(&sink, {&usb, "/nonexistent/Info.plist"})); }
};

// Names appear as "file:bus", and the expected order is by that name: "003:002" comes before
// "004:001". Product 0x9999 is not on the built-in list, so that reader is never reported.
TEST_F(Monitor, ReadersPresentAtStartAreReportedInNameOrderBeforePopulateReturns)
{
    Add("001", "004");
    Add("002", "003");
    Add("003", "001", 0x9999);  // not on the list
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"+003:002", "+004:001"}));
    EXPECT_EQ(ctx->PopulateAll(), 0u);  // running: returns at once
}

TEST_F(Monitor, RemovalIsReportedWithinOnePollAndBeforeInsertions)
{
    FakeReader& a = Add("001", "004");
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    sink.Clear();
    // The stamp is installed after Clear, so each later event records the fake bus's scan count at
    // the moment it is reported.
    sink.stamp = [this] { return usb.Scans(); };
    int before = 0;
    usb.Change([&] {
        // before is read inside the same Change as the unplug and plug. An event stamped before +
        // 1 therefore came from the first scan that could see the change.
        before = usb.Scans();
        usb.Unplug(a);
        Add("002", "001");
    });
    ASSERT_TRUE(sink.WaitFor(2));
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"-004:001", "+001:002"}));
    // Both reported by the first scan after the change.
    EXPECT_EQ(sink.Scans(), (std::vector<int>{before + 1, before + 1}));
}

TEST_F(Monitor, ReaderThatStopsAnsweringIsRemovedAndLaterReinserted)
{
    FakeReader& a = Add("001", "004");
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    sink.Clear();
    uint8_t mute = 0;
    // Setting the responder and mute in one Change means no poll sees the new responder with mute
    // still 0.
    usb.Change([&] {
        a.responder = [&mute](FakeReader& r, const Bytes& msg) {
            // Only message type 0x65 is answered; with mute set, the reply carries the status
            // bytes 0x41 and 0xFE instead of zeros.
            if (msg[0] == 0x65) r.Reply(SlotStatus(msg, mute ? 0x41 : 0, mute ? 0xFE : 0));
        };
        mute = 1;
    });
    ASSERT_TRUE(sink.WaitFor(1));
    usb.Change([&] { a.responder = BringUpResponder(nullptr); });
    ASSERT_TRUE(sink.WaitFor(2));
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"-004:001", "+004:001"}));
}

// A refused insert stops the monitor run. The fake bus's scan count must then stay flat for 700
// ms, and the refused device's handle must be closed.
TEST_F(Monitor, RefusalEndsTheRunAndNextPopulateRestartsIt)
{
    Add("001", "004");
    sink.refuse.insert("004:001");
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    auto* bus = static_cast<qx::LibusbBus*>(ctx->Bus());
    // Gives the run up to 300 × 10 ms = 3 s to stop.
    for (int i = 0; i < 300 && bus->IsRunning(); ++i) usleep(10 * 1000);
    ASSERT_FALSE(bus->IsRunning());
    int scans = usb.Scans();
    usleep(700 * 1000);
    EXPECT_EQ(usb.Scans(), scans);    // the monitor is not polling
    EXPECT_EQ(usb.OpenHandles(), 0);  // the refused device was deleted

    {
        std::lock_guard<std::mutex> g(sink.lock);
        sink.refuse.clear();
    }
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    // The restarted run reports the same reader again, so the log holds two inserts.
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"+004:001", "+004:001"}));
    EXPECT_TRUE(bus->IsRunning());
}

// Four threads call PopulateAll at once. Each must see exactly one insert when its call returns,
// so no caller comes back before the first poll has reported, and the reader is reported only
// once.
TEST_F(Monitor, ConcurrentPopulateCallersAllReturnAfterTheFirstPoll)
{
    Add("001", "004");
    Start();
    std::atomic<int> sawInsert{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            if (ctx->PopulateAll() == 0 && sink.Events().size() == 1) sawInsert++;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(sawInsert.load(), 4);
    EXPECT_EQ(sink.Events().size(), 1u);
}

TEST_F(Monitor, MuteReaderIsRetriedWithAtMostOneOpenHandle)
{
    FakeReader& a = Add("001", "004");
    a.responder = [](FakeReader& r, const Bytes& msg) {
        if (msg[0] == 0x65) r.Reply(SlotStatus(msg, 0x41, 0xFE));
    };
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    int maxOpen = 0;
    // Samples the open-handle count every 10 ms for about 1.5 s.
    for (int i = 0; i < 150; ++i) {
        maxOpen = std::max(maxOpen, usb.OpenHandles());
        usleep(10 * 1000);
    }
    EXPECT_LE(maxOpen, 1);
    EXPECT_TRUE(sink.Events().empty());
    int opens = 0, closes = 0;
    for (auto& c : usb.Calls()) {
        // rfind(…, 0) matches every call starting with "open", while closes must match "close"
        // exactly. A difference of at most 1 allows the one handle that may be open at the end.
        opens += c.rfind("open", 0) == 0;
        closes += c == "close";
    }
    EXPECT_GE(opens, 3);  // retried at every poll
    EXPECT_LE(opens - closes, 1);
}

// True once the reader has been sent `count` messages (or more) that `match` accepts.
bool WaitForMessages(FakeUsb& usb, FakeReader& r, const std::function<bool(const Bytes&)>& match, size_t count = 1)
{
    for (int i = 0; i < 1000; ++i) {
        size_t seen = 0;
        // r.written is read inside Change, under the same guard the fake bus uses while the
        // monitor writes. The wait gives up after 1000 × 10 ms = 10 s.
        usb.Change([&] {
            for (const Bytes& m : r.written) seen += match(m) ? 1 : 0;
        });
        if (seen >= count) return true;
        usleep(10 * 1000);
    }
    return false;
}

// The reader is being brought up (its power-on waits for a reply that never
// comes, up to 114 s) when its owner goes: the monitor ends with the bus, the
// half brought-up reader is closed, and nothing reaches the sink.
TEST_F(Monitor, StopDuringAStalledBringUpEndsTheMonitorWithTheBus)
{
    usb.waitForReplies = true;
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    FakeReader* r = nullptr;
    usb.Change([&] {
        // The reader is added after PopulateAll, so a later poll finds it instead of the initial
        // scan.
        r = &Add("001", "004");
        Responder answers = BringUpResponder(nullptr);
        r->responder = [answers](FakeReader& reader, const Bytes& msg) {
            // Every message except type 0x62 still gets the normal answer, so bring-up proceeds
            // until the first 0x62, which is never answered.
            if (msg[0] != 0x62) answers(reader, msg);
        };
    });
    ASSERT_TRUE(WaitForMessages(usb, *r, [](const Bytes& m) { return m[0] == 0x62; }));
    ctx.reset();
    EXPECT_EQ(usb.OpenHandles(), 0);
    EXPECT_TRUE(sink.Events().empty());
}

// A reported reader whose status query hangs when the bus goes: the query is
// cut short and reports no removal, and the reader loses its handle and claim
// while its device object stays with the sink.
TEST_F(Monitor, HandedOverReaderLosesItsHandleAndClaimWhenTheBusGoes)
{
    usb.waitForReplies = true;
    FakeReader& a = Add("001", "004");
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    ASSERT_EQ(sink.Events(), (std::vector<std::string>{"+004:001"}));
    size_t queries = 0;
    auto isStatus = [](const Bytes& m) { return m[0] == 0x65; };
    usb.Change([&] {
        // Counts the status queries sent so far and removes the responder in the same step.
        // Waiting for queries + 1 then guarantees that one query is pending, with no reply, when
        // the context is reset.
        for (const Bytes& m : a.written) queries += isStatus(m) ? 1 : 0;
        a.responder = nullptr;
    });
    ASSERT_TRUE(WaitForMessages(usb, a, isStatus, queries + 1));
    // Clears the call log so the expected list holds only the shutdown calls: release of interface
    // 0, then close.
    usb.ClearCalls();
    ctx.reset();
    EXPECT_EQ(usb.OpenHandles(), 0);
    EXPECT_EQ(usb.Calls(), (std::vector<std::string>{"release 0", "close"}));
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"+004:001"}));
    EXPECT_EQ(sink.held.size(), 1u);
}

TEST_F(Monitor, PollThatThrowsEndsTheRunAndTheNextPopulateRestartsIt)
{
    Add("001", "004");
    // Only the first scan throws. That ends the run before any report, and the restart from the
    // next PopulateAll scans normally.
    usb.throwingScans = 1;
    Start();
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    auto* bus = static_cast<qx::LibusbBus*>(ctx->Bus());
    for (int i = 0; i < 300 && bus->IsRunning(); ++i) usleep(10 * 1000);
    ASSERT_FALSE(bus->IsRunning());
    EXPECT_TRUE(sink.Events().empty());
    ASSERT_EQ(ctx->PopulateAll(), 0u);
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"+004:001"}));
    EXPECT_TRUE(bus->IsRunning());
}

}  // namespace
