// Segment accounting: counts, speed window, retries and their timing, the
// expired-link rule, completion, request headers and error messages.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "EngineFakes.h"
#include "downloads/DownloadRules.h"
#include "platform/Shared.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;
using namespace enginetest;
using namespace std::chrono_literals;

namespace {

// Drives the download manager without a network: a fake planner supplies the segment plan, a fake
// queue records what would be transferred, and the tests report each outcome through deliver(),
// segmentDone(), segmentHTTPError() or segmentError(). A report carries a TransferDesc built from
// a recorded enqueue call, whose generation ties it to one run of the item. Results are read from
// the item, the queue's records and the index on disk. Time moves when a test advances the harness
// executor, so retry pauses and speeds can be checked exactly. The last tests cover request
// headers, message texts and the text form of a TransferDesc.
const std::string kPage = "https://site.example/watch/1";

// One started item with its first enqueue call recorded. The order in the constructor matters: the
// plan has to be registered before start() asks for it, and the queue has something to read only
// after settle().
struct Fixture {
  Harness h;
  std::string id;
  FakeQueue::Enqueue call;

  explicit Fixture(int segments = 4, int keys = 0) {
    // The language is fixed because many tests compare whole English sentences.
    h.env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
    h.open();
    h.runMain();
    h.planner.plans[kPage + "/v.m3u8"] = makePlan("https://cdn.example/x", segments, 6.0, keys);
    // The title holds markup characters on purpose; the completion test checks how they appear in
    // the notice.
    h.dm->start({kPage + "/v.m3u8"}, "My <b>Show</b> & more", kPage);
    id = h.idOf(kPage);
    h.settle();
    // at(0) throws if nothing was queued, so a broken start stops the test here. The call is a
    // copy and stays usable while the queue records more.
    call = h.queue.forItem(id).at(0);
  }
  // Returns a copy of the item as it is now, so a test has to call it again after each report to
  // see the change.
  DownloadItem item() { return h.get(id); }
};

TEST(Accounting, CountsEachSegmentOnceAndOnlyForTheCurrentPlan) {
  Fixture f;
  f.h.deliver(f.call, 0, 500);
  f.h.deliver(f.call, 0, 500);  // reported twice
  EXPECT_EQ(f.item().completed, 1);
  EXPECT_EQ(f.item().bytes, 500);

  // A name outside the plan never counts (it could finish an item early).
  TransferDesc foreign = f.h.desc(f.call, 1);
  // The rest of the description is valid, with the right item and generation, so only the name can
  // cause the refusal. The plan has four segments.
  foreign.local = "seg00099.ts";
  f.h.dm->segmentDone(foreign, 700);
  // A report of an older run (another generation) is dropped.
  TransferDesc stale = f.h.desc(f.call, 1);
  stale.generation -= 1;
  f.h.dm->segmentDone(stale, 700);
  EXPECT_EQ(f.item().completed, 1);
  EXPECT_EQ(f.item().bytes, 500);

  // A paused item ignores reports; the file counts at its next run.
  f.h.dm->pause(f.id);
  f.h.deliver(f.call, 1, 300);
  EXPECT_EQ(f.item().completed, 1);
  f.h.dm->resume(f.id);
  f.h.settle();
  // The run after the pause counts the files on disk: 500 and 300 bytes make 800 in two segments.
  // That leaves two of the four to queue, as the next check shows.
  EXPECT_EQ(f.item().completed, 2);
  EXPECT_EQ(f.item().bytes, 800);
  EXPECT_EQ(f.h.queue.forItem(f.id).back().entries.size(), 2u);
}

// A finished segment costs the same whatever the plan's length: the plan is
// used in place, not copied per segment (quadratic work on the main thread).
TEST(Accounting, FiveThousandSegmentsCompleteWithoutCopyingThePlanPerSegment) {
  Fixture f(5000);
  ASSERT_EQ(f.call.entries.size(), 5000u);
  const std::uint64_t before = PlanCopyCount::total();
  // Reports go straight to segmentDone, so the totals come from the reports alone: 5000 times 100
  // bytes is 500000.
  for (size_t i = 0; i < 5000; ++i) f.h.dm->segmentDone(f.h.desc(f.call, i), 100);
  EXPECT_EQ(f.item().status, DLStatus::done);
  EXPECT_EQ(f.item().completed, 5000);
  EXPECT_EQ(f.item().bytes, 500000);
  // The counter is a running total, so only the difference counts. The bound does not depend on
  // the number of segments: a copy per report would give about 5000.
  EXPECT_LE(PlanCopyCount::total() - before, 2u);
}

// What counts as present: a non-empty regular file under the segment's name;
// an empty file, a link, a folder or nothing are missing, and a folder that
// does not exist has every segment missing.
TEST(Accounting, TheDiskCountTakesNonEmptyRegularFilesOnly) {
  testsupport::TempDir dir;
  const fs::path folder = dir / "item";
  std::vector<DLEntry> segments;
  for (int i = 0; i < 6; ++i)
    segments.push_back({"https://cdn.example/" + std::to_string(i), store::segmentName(i, "ts")});
  const auto names = [](const std::vector<DLEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.local);
    return out;
  };

  // Runs before the item folder is made, to cover the case without a folder.
  auto none = SegmentAccounting::countOnDisk(folder, segments);
  EXPECT_TRUE(none.done.empty());
  EXPECT_EQ(none.missing.size(), segments.size());

  // Creates the item folder along with the folder that takes segment 3's name, so it has to come
  // before the files are written.
  fs::create_directories(folder / segments[3].local);
  ASSERT_TRUE(plat::writeAtomic(folder / segments[0].local, "0123"));
  ASSERT_TRUE(plat::writeAtomic(folder / segments[1].local, ""));
  ASSERT_TRUE(plat::writeAtomic(dir / "elsewhere", "outside"));
  // The link leads to a non-empty regular file. A check that followed links would count it.
  fs::create_symlink(dir / "elsewhere", folder / segments[2].local);
  ASSERT_TRUE(plat::writeAtomic(folder / segments[5].local, "56"));
  auto some = SegmentAccounting::countOnDisk(folder, segments);
  EXPECT_EQ(some.done, (std::set<std::string>{segments[0].local, segments[5].local}));
  // Four bytes of "0123" and two of "56"; the link's target adds nothing.
  EXPECT_EQ(some.bytes, 6);
  // Missing segments keep the order of the plan: 1 is empty, 2 a link, 3 a folder, and 4 was never
  // created.
  EXPECT_EQ(names(some.missing), (std::vector<std::string>{segments[1].local, segments[2].local,
                                                           segments[3].local, segments[4].local}));
}

TEST(Accounting, EveryTwentyFifthNewSegmentOverAllItemsSaves) {
  Harness h;
  h.open();
  h.runMain();
  for (auto p : {"https://a/1", "https://a/2"}) {
    h.planner.plans[std::string(p) + "/v"] = makePlan(std::string(p) + "/cdn", 20);
    h.dm->start({std::string(p) + "/v"}, "t", p);
  }
  h.settle();
  // Copies of both calls, so they do not depend on the queue's list staying where it is.
  auto a = h.queue.enqueued.at(0), b = h.queue.enqueued.at(1);
  // Decodes the index file anew at each call and adds up both items, so it sees only what was
  // really saved, not the counts in memory.
  auto completedOnDisk = [&] {
    std::int64_t sum = 0;
    for (const auto& it : decodeIndex(*h.indexFile())) sum += it.completed;
    return sum;
  };
  for (size_t i = 0; i < 12; ++i) {
    h.deliver(a, i);
    h.deliver(b, i);
  }
  EXPECT_EQ(completedOnDisk(), 0);  // 24 new segments: not yet
  // The 25th new segment is the 13th of this item and the other has 12. A counter kept per item
  // would not have reached 25, and the save has to include both items to give this sum.
  h.deliver(a, 12);
  EXPECT_EQ(completedOnDisk(), 25);
}

TEST(Accounting, SpeedOverAnEightSecondWindowAndTimeLeft) {
  Fixture f(100);
  auto& exec = f.h.env.exec();
  f.h.deliver(f.call, 0, 1'000'000);
  EXPECT_FALSE(f.h.dm->speeds().get().count(f.id));  // one sample: no speed yet
  exec.advance(500ms);
  f.h.deliver(f.call, 1, 1'000'000);
  EXPECT_DOUBLE_EQ(f.h.dm->speeds().get().at(f.id), 2'000'000.0);  // divided by the 1 s floor

  // At exactly 8.0 s the first sample stays; at 8.1 s it is gone.
  exec.advance(7500ms);
  f.h.deliver(f.call, 2, 1'000'000);
  EXPECT_DOUBLE_EQ(f.h.dm->speeds().get().at(f.id), 3'000'000.0 / 8.0);
  // The samples now lie at 0, 0.5, 8.0 and 8.1 s. The first is 8.1 s old and drops out, leaving
  // three million bytes over the 7.6 s from 0.5 to 8.1.
  exec.advance(100ms);
  f.h.deliver(f.call, 3, 1'000'000);
  EXPECT_DOUBLE_EQ(f.h.dm->speeds().get().at(f.id), 3'000'000.0 / 7.6);

  struct Case {
    double speed;
    std::int64_t completed, total, bytes;
    std::optional<double> eta;
  };
  // A time left needs a speed above 1000 bytes per second, at least one finished segment and at
  // least one still to come. In the second row the average segment is 20,000,000 / 10 = 2,000,000
  // bytes, so the 90 remaining ones take 90 * 2,000,000 / 1001 seconds.
  const Case cases[] = {
      {1000, 10, 100, 20'000'000, std::nullopt},
      {1001, 10, 100, 20'000'000, 90 * 2'000'000.0 / 1001},
      {5000, 0, 100, 0, std::nullopt},
      {5000, 100, 100, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    DownloadItem it = f.item();
    it.completed = c.completed;
    it.total = c.total;
    it.bytes = c.bytes;
    // Drive the speed through the real window: two samples one second apart.
    Harness g;
    g.open();
    g.runMain();
    g.planner.plans["p"] = makePlan("https://c", 4);
    g.dm->start({"p"}, "t", "https://page");
    g.settle();
    auto call = g.queue.enqueued.at(0);
    g.deliver(call, 0, static_cast<std::int64_t>(c.speed / 2));
    g.env.exec().advance(1s);
    // The added half makes the two truncated parts sum to the wanted speed: for 1001 they are 500
    // and 501, for 1000 they are 500 and 500.
    g.deliver(call, 1, static_cast<std::int64_t>(c.speed / 2 + 0.5));
    // The item keeps the counts of the row but takes the id of the second harness, because the
    // speed is looked up by id in that manager.
    it.id = call.id;
    auto eta = g.dm->eta(it);
    ASSERT_EQ(eta.has_value(), c.eta.has_value()) << c.speed << " " << c.completed;
    if (eta) {
      EXPECT_NEAR(*eta, *c.eta, 1e-6);
    }
  }
  // A default item has an id that no speed was recorded for.
  EXPECT_FALSE(f.h.dm->eta(DownloadItem{}));
}

TEST(Accounting, ExpiredLinkStatusesFailTheItemAtOnce) {
  for (int status : {401, 403, 404, 410}) {
    Fixture f;
    f.h.dm->segmentHTTPError(f.h.desc(f.call, 2), status, "https://cdn.example/x/s2.ts");
    auto it = f.item();
    EXPECT_EQ(it.status, DLStatus::failed);
    EXPECT_EQ(said(it), "Video link expired (HTTP " + std::to_string(status) +
                            "). Open the page again and play the video, then add its new playlist address with the same page address and click Download to resume");
    EXPECT_EQ(f.h.queue.cancelled.back(), f.id);
    EXPECT_FALSE(f.h.dm->speeds().get().count(f.id));
    // Longer than the longest retry pause of 7.5 s, so a retry left pending would have been queued
    // by now.
    f.h.env.exec().advance(10s);
    EXPECT_EQ(f.h.queue.forItem(f.id).size(), 1u);  // no retry
  }
}

// A segment refused for its size is final: the item fails at the first try,
// the item's other transfers are cancelled, and no retry is left pending.
// One that no Resume can mend either (the size cap) leaves the item without
// a Resume, in the library and in "index.json".
TEST(Accounting, AFinalSegmentErrorFailsTheItemWithoutARetry) {
  struct Case {
    const char* name;
    DLError error;
    // Empty means the error itself makes no statement about resuming; the item must then still be
    // offered a Resume, hence value_or(true) below.
    std::optional<bool> retryable;
  };
  const std::string message = "A segment is larger than 1 GiB: this is not a video segment";
  const Case cases[] = {
      {"over the cap", DLError::permanent(dltext::Text::segmentTooLarge, {"1073741824"}, true), false},
      {"final for this try only", DLError(dltext::Text::segmentTooLarge, {"1073741824"}, true), std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.h.dm->segmentError(f.h.desc(f.call, 1), "https://cdn.example/x/s1.ts", std::make_exception_ptr(c.error));
    EXPECT_EQ(f.item().status, DLStatus::failed) << c.name;
    EXPECT_EQ(said(f.item()), message) << c.name;
    EXPECT_EQ(f.item().error->retryable, c.retryable.value_or(true)) << c.name;
    EXPECT_EQ(f.h.queue.cancelled.back(), f.id) << c.name;
    f.h.env.exec().advance(60s);
    EXPECT_EQ(f.h.queue.forItem(f.id).size(), 1u) << c.name;  // no retry
    // Forces out any save still waiting, so the index read next holds the failure.
    f.h.dm->flushSaves();
    // Compares the whole error, so the text, its values and the retryable flag must survive the
    // way through the file.
    EXPECT_EQ(decodeIndex(*f.h.indexFile()).at(0).error, f.item().error) << c.name;
  }
}

// Six tries in all: retries 1.5, 3.0, 4.5, 6.0 and 7.5 s after each failure, at
// the front of the queue (attempt > 0), then the item fails with the last message.
TEST(Accounting, FailedSegmentsAreRetriedFiveTimesWithGrowingPauses) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const TransferDesc&)> fail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http 500",
       [](Fixture& f, const TransferDesc& d) { f.h.dm->segmentHTTPError(d, 500, "https://cdn.example/x/s1.ts"); },
       "Server error HTTP 500"},
      {"time-out",
       [](Fixture& f, const TransferDesc& d) {
         f.h.dm->segmentError(d, "https://cdn.example/x/s1.ts",
                              std::make_exception_ptr(NetError(plat::HttpErrorCode::TimedOut, "t")));
       },
       "Network timed out. Click Resume to continue"},
      {"empty segment",
       [](Fixture& f, const TransferDesc& d) {
         f.h.dm->segmentError(d, "https://cdn.example/x/s1.ts",
                              std::make_exception_ptr(DLError(dltext::Text::emptySegment)));
       },
       "Received an empty segment"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto& exec = f.h.env.exec();
    TransferDesc d = f.h.desc(f.call, 1);
    for (int attempt = 0; attempt < 5; ++attempt) {
      c.fail(f, d);
      auto before = f.h.queue.enqueued.size();
      auto failedAt = exec.elapsed();
      // Attempt 0 waits 1500 ms and attempt 4 waits 7500 ms. The pause counts from the latest
      // failure, not from the first.
      auto wait = std::chrono::milliseconds(1500 * (attempt + 1));
      // Stops one millisecond early to show that nothing is queued yet; the next millisecond must
      // then bring exactly one entry.
      exec.advance(wait - 1ms);
      EXPECT_EQ(f.h.queue.enqueued.size(), before) << c.name << " " << attempt;
      exec.advance(1ms);
      ASSERT_EQ(f.h.queue.enqueued.size(), before + 1) << c.name << " " << attempt;
      const auto& retry = f.h.queue.enqueued.back();
      EXPECT_EQ(retry.at - failedAt, wait);
      EXPECT_EQ(retry.attempt, attempt + 1);
      EXPECT_EQ(retry.fix, d.fix);
      ASSERT_EQ(retry.entries.size(), 1u);
      EXPECT_EQ(retry.entries[0].local, "seg00001.ts");
      // The retry asks for the address given in the failure report, which is why a report without
      // one cannot be retried.
      EXPECT_EQ(retry.entries[0].remote, "https://cdn.example/x/s1.ts");
      EXPECT_EQ(retry.generation, d.generation);
      EXPECT_EQ(f.item().status, DLStatus::downloading);
      // The next failure must be reported as the try that was just queued. With the old number,
      // the manager would see the first try again and the limit would not be reached.
      d.attempt = retry.attempt;
    }
    // The description now carries attempt 5, the last one allowed, so this failure ends the item
    // at once.
    c.fail(f, d);  // the sixth try
    EXPECT_EQ(f.item().status, DLStatus::failed) << c.name;
    EXPECT_EQ(said(f.item()), c.message) << c.name;
  }
}

TEST(Accounting, PendingRetriesOfAnEarlierRunAreDropped) {
  Fixture f;
  auto& exec = f.h.env.exec();
  // Paused while a retry waits: it fires and queues nothing.
  f.h.dm->segmentHTTPError(f.h.desc(f.call, 0), 503, "https://cdn.example/x/s0.ts");
  f.h.dm->pause(f.id);
  size_t before = f.h.queue.enqueued.size();
  // The first retry is due after 1.5 s, so it has fired by now and found the item paused.
  exec.advance(2s);
  EXPECT_EQ(f.h.queue.enqueued.size(), before);

  // Paused and resumed before the retry fires: the new run queued the segment
  // itself, the old retry is dropped.
  f.h.dm->resume(f.id);
  f.h.settle();
  auto run2 = f.h.queue.forItem(f.id).back();
  f.h.dm->segmentHTTPError(f.h.desc(run2, 0), 503, "https://cdn.example/x/s0.ts");
  f.h.dm->pause(f.id);
  f.h.dm->resume(f.id);
  f.h.settle();
  // Taken after the resumed run has queued its own segments, so that any growth below can come
  // only from the old retry.
  before = f.h.queue.enqueued.size();
  exec.advance(5s);
  EXPECT_EQ(f.h.queue.enqueued.size(), before);
  // Reports without an address cannot be retried: the item fails instead of
  // waiting forever.
  auto run3 = f.h.queue.forItem(f.id).back();
  // The error is one that would be retried if an address came with it; the empty address alone
  // makes it final.
  f.h.dm->segmentError(f.h.desc(run3, 0), std::nullopt,
                       std::make_exception_ptr(NetError(plat::HttpErrorCode::Network, "x")));
  EXPECT_EQ(f.item().status, DLStatus::failed);
  EXPECT_EQ(said(f.item()), "Network lost. Reconnect and click Resume to continue");
}

TEST(Accounting, CompletionWritesThePlaylistAndHandsOver) {
  struct Case {
    bool active;
    bool autoSubs;
  };
  for (auto c : {Case{false, true}, Case{true, true}, Case{false, false}}) {
    Fixture f(2);
    f.h.subtitles.autoOn = c.autoSubs;
    // Decides whether the app counts as active, and runMain() lets the manager take that in before
    // the last segment arrives.
    f.h.center.post(c.active ? plat::kDidBecomeActive : plat::kWillResignActive);
    f.h.runMain();
    f.h.deliver(f.call, 0, 10);
    f.h.deliver(f.call, 1, 10);
    auto it = f.item();
    EXPECT_EQ(it.status, DLStatus::done);
    EXPECT_EQ(it.completed, 2);
    EXPECT_FALSE(it.error);
    auto playlist = plat::readFile(f.h.dm->folder(f.id) / "index.m3u8");
    ASSERT_TRUE(playlist);
    // The file must hold the text stored in the plan, unchanged.
    EXPECT_EQ(*playlist, f.h.dm->loadPlan(f.id)->localPlaylist);
    EXPECT_EQ(decodeIndex(*f.h.indexFile()).at(0).status, DLStatus::done);
    EXPECT_FALSE(f.h.dm->speeds().get().count(f.id));
    if (c.autoSubs) {
      ASSERT_EQ(f.h.subtitles.enqueued.size(), 1u);
      EXPECT_EQ(f.h.subtitles.enqueued[0], f.id);
      // The item must already be done when it is handed over for subtitles, so this checks the
      // status seen at that moment and not the one at the end.
      EXPECT_EQ(f.h.subtitles.statusAtEnqueue[0], "done");
    } else {
      EXPECT_TRUE(f.h.subtitles.enqueued.empty());
    }
    // The notice is posted only while the app is not active.
    if (c.active) {
      EXPECT_TRUE(f.h.notices.posted.empty());
    } else {
      ASSERT_EQ(f.h.notices.posted.size(), 1u);
      EXPECT_EQ(f.h.notices.posted[0].id, f.id);
      EXPECT_EQ(f.h.notices.posted[0].title, "Download complete");
      // The body carries the title unescaped. Escaping is a separate step, checked on its own
      // after the loop.
      EXPECT_EQ(f.h.notices.posted[0].body, "My <b>Show</b> & more is ready to watch offline");
    }
  }
  EXPECT_EQ(escapeNoticeMarkup("My <b>Show</b> & more"), "My &lt;b&gt;Show&lt;/b&gt; &amp; more");
}

TEST(Accounting, APlaylistThatCannotBeWrittenFailsTheItem) {
  Fixture f(1);
  // With the app inactive, a completed item would post a notice, so the empty list at the end
  // shows that the failure prevented it.
  f.h.center.post(plat::kWillResignActive);
  f.h.runMain();
  // A non-empty folder takes the playlist's name, so the file cannot be put in its place.
  fs::create_directories(f.h.dm->folder(f.id) / "index.m3u8" / "blocker");
  f.h.deliver(f.call, 0);
  auto it = f.item();
  EXPECT_EQ(it.status, DLStatus::failed);
  ASSERT_TRUE(it.error);
  EXPECT_EQ(it.error->said->text, dltext::Text::saveFailed) << said(it);
  // Only the beginning is compared, because what follows are the system's own words and differ
  // between systems.
  EXPECT_EQ(said(it).rfind("Save failed: ", 0), 0u) << said(it);
  EXPECT_TRUE(f.h.subtitles.enqueued.empty());
  EXPECT_TRUE(f.h.notices.posted.empty());
}

TEST(Accounting, RequestHeadersUseThePageOrigin) {
  Harness h;
  const std::string def = DownloadManager::kDefaultOrigin;
  struct Case {
    std::string page, origin;
  };
  // An origin keeps the scheme, in lower case, and the host as written; port, user name and
  // password are dropped, and the brackets of an IPv6 host stay. An address without a web scheme
  // or a host falls back to the default, and so does one with a line break, which could otherwise
  // start a header line of its own.
  const std::vector<Case> cases = {
      {"https://a.b:8443/x?y", "https://a.b"},
      {"HTTP://Site.example/p", "http://Site.example"},
      {"https://u:p@h.example/", "https://h.example"},
      {"http://[::1]:8/", "http://[::1]"},
      {"", def},
      {"foo", def},
      {"about:blank", def},
      {"https://evil.example\r\nX-Injected: 1/", def},
      {"https:///nohost", def},
  };
  for (const auto& c : cases) {
    auto hs = DownloadManager::headers(c.page);
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[0], (std::pair<std::string, std::string>{"User-Agent", Config::userAgent}));
    EXPECT_EQ(hs[1].first, "Referer");
    EXPECT_EQ(hs[1].second, c.origin + "/") << c.page;
    EXPECT_EQ(hs[2].first, "Origin");
    EXPECT_EQ(hs[2].second, c.origin) << c.page;
  }
  h.env.defaults().set(DownloadManager::kDefaultOriginKey, "https://home.example");
  EXPECT_EQ(DownloadManager::originFor(""), "https://home.example");
  // The stored setting is checked as well: with line breaks in it, the built-in default is used
  // instead.
  h.env.defaults().set(DownloadManager::kDefaultOriginKey, "https://bad.example/\r\n");
  EXPECT_EQ(DownloadManager::originFor(""), def);
}

// What a failure is kept as: a text of the engine's table and its values,
// said in the language of now; the technical detail (a network failure's
// code, the system's own words, a path) is for the debug log only.
TEST(Accounting, FailuresAreKeptAsTextsAndValues) {
  Harness h;
  using C = plat::HttpErrorCode;
  using T = dltext::Text;
  struct Case {
    std::exception_ptr error;
    dltext::Message said;
    std::string en, zh;
    // An empty value puts no demand on the detail, since find("") succeeds on any text.
    std::string inDetail;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(DLError(T::serverErrorRetryLater, {"503"}, true)), {T::serverErrorRetryLater, {"503"}},
       "Server error HTTP 503. Click Resume later to retry", "服务器错误 HTTP 503，稍后点击「继续」重试", ""},
      {std::make_exception_ptr(NetError(C::Network, "x")), {T::networkLost, {}},
       "Network lost. Reconnect and click Resume to continue", "网络断了，连上网后点击「继续」会接着下", ""},
      {std::make_exception_ptr(NetError(C::TimedOut, "x")), {T::timedOut, {}},
       "Network timed out. Click Resume to continue", "网络太慢超时了，点击「继续」会接着下", ""},
      // What happened, in words; the code and the transfer's own words go to the log.
      {std::make_exception_ptr(NetError(C::CannotConnect, "connect refused")), {T::cannotConnect, {}},
       "The server could not be reached. Click Resume to retry", "连不上服务器，点击「继续」重试",
       "network error -1004: connect refused"},
      {std::make_exception_ptr(NetError(C::CannotResolve, "x")), {T::cannotResolve, {}},
       "The site's name could not be found. Check the address and the network, then click Resume to retry",
       "找不到这个网站（网站名查不到），检查地址和网络后点击「继续」重试", ""},
      {std::make_exception_ptr(NetError(C::Tls, "x")), {T::secureConnection, {}},
       "A secure connection to the server could not be made. Click Resume to retry",
       "没能和服务器建立安全连接，点击「继续」重试", ""},
      {std::make_exception_ptr(NetError(C::TooManyRedirects, "x")), {T::tooManyRedirects, {}},
       "The server sent the request on to other addresses too many times. Click Resume to retry",
       "服务器转到别的地址太多次了，点击「继续」重试", ""},
      {std::make_exception_ptr(NetError(C::UnsupportedScheme, "x")), {T::notAWebAddress, {}},
       "This address cannot be downloaded: only http and https addresses can (and https never leads to another kind)",
       "这个地址不能下载：只能下载 http 和 https 地址（也不能从 https 转到别的）", ""},
      {std::make_exception_ptr(NetError(C::RangeMismatch, "x")), {T::wrongPart, {}},
       "The server sent another part of the file than the one asked for. Click Resume to retry",
       "服务器发来的不是要的那一段，点击「继续」重试", ""},
      {std::make_exception_ptr(NetError(C::TooLarge, "x")), {T::answerTooLarge, {}},
       "The server sent more than any video holds: this is not a video", "服务器发来的内容太大了，这不是视频", ""},
      {std::make_exception_ptr(NetError(C::Cancelled, "x")), {T::stopped, {}},
       "The download stopped. Click Resume to continue", "下载停下了，点击「继续」会接着下", ""},
      // A file that could not be written: what the system said is shown, the path is logged.
      {std::make_exception_ptr(NetError(C::File, "No space left on device")),
       {T::saveFailed, {"No space left on device"}}, "Save failed: No space left on device",
       "保存失败：No space left on device", ""},
      {std::make_exception_ptr(fs::filesystem_error("cannot write the segment", fs::path("/store/ID/seg00001.ts"),
                                                    std::make_error_code(std::errc::no_space_on_device))),
       {T::saveFailed, {"No space left on device"}}, "Save failed: No space left on device",
       "保存失败：No space left on device", "/store/ID/seg00001.ts"},
      // Anything else is an unknown error; its own words are for the log.
      {std::make_exception_ptr(std::runtime_error("bad_alloc somewhere")), {T::unknownError, {}}, "Unknown error",
       "未知错误", "bad_alloc somewhere"},
  };
  // The language changes while the errors stay the same: failureOf() must give the same text id
  // and values in both rounds, and only describe() follows the setting.
  for (const char* lang : {"en", "zh"}) {
    h.env.defaults().set("qv.prefs", nlohmann::json{{"lang", lang}});
    for (const auto& c : cases) {
      const dlrules::Failure f = dlrules::failureOf(c.error);
      EXPECT_EQ(f.said, c.said) << c.en;
      const std::string words = DownloadManager::describe(c.error);
      EXPECT_EQ(words, std::string(lang) == "en" ? c.en : c.zh) << lang;
      // Keeps network codes such as -1004 out of what the user reads; that code is expected in the
      // detail instead.
      EXPECT_EQ(words.find("-10"), std::string::npos) << words;
      EXPECT_NE(f.detail.find(c.inDetail), std::string::npos) << f.detail;
    }
  }
}

// The engine's own texts say what a desktop user does (click; open the page
// and play the video) in both languages, never tap or a Browse screen.
TEST(Accounting, MessagesSpeakOfTheDesktop) {
  Harness h;
  struct Case {
    // A function and not a finished string, because the sentence is built in the language set at
    // the time of the call. Strings made with the table would not follow the loop below.
    std::function<std::string()> make;
    std::string en, zh;
  };
  const std::vector<Case> cases = {
      {[] { return dltext::say(dltext::Text::expired, {"403"}); },
       "Video link expired (HTTP 403). Open the page again and play the video, then add its new playlist address "
       "with the same page address and click Download to resume",
       "视频链接过期了 (HTTP 403)。重新打开网页播放这部片，把它新的播放列表地址和原来的网页地址一起填入，再点击「下载」，会接着下"},
      {[] { return dltext::say(dltext::Text::serverError, {"500"}); }, "Server error HTTP 500", "服务器错误 HTTP 500"},
      {[] { return dltext::say(dltext::Text::invalidPlan); }, "The download plan is not valid. Click Resume to retry",
       "下载计划无效，点击「继续」重试"},
      {[] { return DownloadManager::describe(std::make_exception_ptr(NetError(plat::HttpErrorCode::Network, "x"))); },
       "Network lost. Reconnect and click Resume to continue", "网络断了，连上网后点击「继续」会接着下"},
  };
  for (const char* lang : {"en", "zh"}) {
    h.env.defaults().set("qv.prefs", nlohmann::json{{"lang", lang}});
    for (const auto& c : cases) {
      const std::string text = c.make();
      EXPECT_EQ(text, std::string(lang) == "en" ? c.en : c.zh) << lang;
      // Checked in both languages whatever the current one is, so a text from the wrong language
      // is caught too.
      for (const char* touch : {"tap", "Tap", "Browse", "浏览", "轻点", "长按"})
        EXPECT_EQ(text.find(touch), std::string::npos) << text;
    }
  }
}

TEST(Accounting, TransferDescriptionsRoundTripAsText) {
  TransferDesc d{"0F8E2C2A-1B7D-4C55-9A3E-5D1F0B9C7A21", "seg00012.ts", true, 3, 42};
  // Five fields joined by "|", with the flag written as 1. Neither the id nor the segment name
  // here contains the separator.
  EXPECT_EQ(d.encoded(), "0F8E2C2A-1B7D-4C55-9A3E-5D1F0B9C7A21|seg00012.ts|1|3|42");
  EXPECT_EQ(TransferDesc::decode(d.encoded()), d);
  // In order: empty text, a field too few, a flag other than 0 or 1, an attempt that is not a
  // number, and a field too many. Decoding is strict and gives no value instead of a partly filled
  // description.
  for (const char* bad : {"", "a|b|1|2", "a|b|2|0|1", "a|b|1|x|1", "a|b|1|0|1|extra"})
    EXPECT_FALSE(TransferDesc::decode(bad)) << bad;
}

}  // namespace
