// cnetsim and cnetctl with the files and links of a shared machine: only
// regular files of bounded size are read, saves are atomic and cannot be
// redirected, failures are reported, links are not taken over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/cnetsim_process.h"
#include "tests/support/serial_device.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A directory of its own for each test, removed at the end.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cnet-files-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

int RunTool(const std::vector<std::string> &args, std::string &out) { return cnet::test::RunProgram(args, out); }

TEST_F(Files, OnlyRegularFilesOfBoundedSizeAreRead) {
    const std::string fifo = Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = Path("big.json");
    { std::ofstream(big) << std::string((1 << 20) + 1, ' '); }
    std::string out;
    for (const std::string &config : {std::string("/dev/zero"), fifo, Path("missing.json")}) {
        EXPECT_EQ(RunTool({CNETCTL_PATH, "-q", "read", "D0", "--config", config}, out), 6) << out;
        EXPECT_NE(out.find(config), std::string::npos) << out;
    }
    EXPECT_EQ(RunTool({CNETCTL_PATH, "-q", "read", "D0", "--config", big}, out), 6) << out;
    EXPECT_NE(out.find("larger than 1 MiB"), std::string::npos) << out;
    for (const std::string &state : {std::string("/dev/zero"), fifo}) {
        EXPECT_EQ(RunTool({CNETSIM_PATH, "--pty", "--state", state}, out), 1) << out;
        EXPECT_NE(out.find("not a regular file"), std::string::npos) << out;
    }
}

// Acknowledged writes are on disk before the answer goes out: a SIGKILL
// right after them loses nothing.
TEST_F(Files, AcknowledgedWritesSurviveAKill) {
    const std::string state = Path("state.json");
    Bytes words{0x12, 0x34, 0x56, 0x78};
    {
        cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--state", state});
        cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path());
        ASSERT_EQ(dev.Write(CNET_AREA_D, 10, words), DRV_OK);
        sim.process().Signal(SIGKILL);
        sim.process().Wait();
    }
    cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--state", state});
    cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path());
    Bytes back(4);
    ASSERT_EQ(dev.Read(CNET_AREA_D, 10, back), DRV_OK);
    EXPECT_EQ(back, words);
}

// Saves replace the file through a new temporary file of their own: a
// symlinked state file is written through to its target, a file a link
// points at elsewhere is never touched, and leftovers of a killed save go.
TEST_F(Files, SavesAreAtomicAndCannotBeRedirected) {
    const std::string target = Path("real.json");
    const std::string state = Path("state.json");
    const std::string victim = Path("victim");
    { std::ofstream(victim) << "precious"; }
    ASSERT_EQ(::symlink(target.c_str(), state.c_str()), 0);
    // Links planted at the names the old scheme used, and a leftover.
    for (int pid = 1; pid < 40000; pid += 9973) {
        fs::create_symlink(victim, Path("real.json.tmp." + std::to_string(pid)));
    }
    { std::ofstream(Path(".real.json.tmp.ABC123")) << "half a save"; }
    {
        cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--state", state});
        cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path());
        Bytes words{0x00, 0x2A};
        for (int i = 0; i < 5; ++i) ASSERT_EQ(dev.Write(CNET_AREA_D, i, words), DRV_OK);
        sim.Stop();
    }
    EXPECT_TRUE(fs::is_symlink(state));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
    std::ifstream saved(target);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(saved), {}).find("\"4\":42"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto &entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".real.json.tmp.", 0), std::string::npos) << entry.path();
    }
}

// A save that fails is reported once, and cnetsim exits 1 because what is
// on disk is behind.
TEST_F(Files, FailedSavesAreReportedOnceAndFailTheRun) {
    const std::string sub = Path("gone");
    fs::create_directories(sub);
    const std::string state = sub + "/state.json";
    cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace", "--state", state});
    cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path());
    fs::remove_all(sub);
    Bytes words{0x00, 0x01};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dev.Write(CNET_AREA_D, i, words), DRV_OK);
    sim.process().Signal(SIGTERM);
    const std::string out = sim.process().RestOfOutput();
    EXPECT_EQ(sim.process().Wait(), 1) << out;
    size_t reports = 0;
    for (size_t at = out.find("cannot create a temporary file"); at != std::string::npos;
         at = out.find("cannot create a temporary file", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << out;
    EXPECT_NE(out.find("could not be saved"), std::string::npos) << out;
}

// Without a state file there is nothing to save: writes do not fail the run.
TEST_F(Files, WithoutAStateFileARunEndsWell) {
    cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--no-pace"});
    {
        cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path());
        Bytes words{0x00, 0x05};
        ASSERT_EQ(dev.Write(CNET_AREA_D, 1, words), DRV_OK);
    }
    sim.process().Signal(SIGTERM);
    const std::string out = sim.process().RestOfOutput();
    EXPECT_EQ(sim.process().Wait(), 0) << out;
    EXPECT_EQ(out.find("could not be saved"), std::string::npos) << out;
}

// A link in use is not taken over, and at exit only the link this cnetsim
// made is removed.
TEST_F(Files, LinksAreNotTakenOver) {
    const std::string link = Path("plc");
    auto first = std::make_unique<cnet::test::CnetsimProcess>(CNETSIM_PATH, std::vector<std::string>{"--pty", link});
    ASSERT_FALSE(first->path().empty());
    std::string out;
    EXPECT_EQ(RunTool({CNETSIM_PATH, "--pty", link}, out), 1) << out;
    EXPECT_NE(out.find("in use by another program"), std::string::npos) << out;
    EXPECT_EQ(fs::read_symlink(link).string(), first->path());

    // Replaced meanwhile by a file of the user's: kept at exit.
    fs::remove(link);
    { std::ofstream(link) << "mine"; }
    first->Stop();
    EXPECT_TRUE(fs::is_regular_file(link));
    first.reset();
    // The lock is released: a new cnetsim may serve a new link of that name.
    fs::remove(link);
    cnet::test::CnetsimProcess again(CNETSIM_PATH, {"--pty", link});
    EXPECT_FALSE(again.path().empty());
}

// SIGTERM ends cnetsim in the middle of a long delay fault.
TEST_F(Files, StopsAtOnceDuringALongDelay) {
    cnet::test::CnetsimProcess sim(CNETSIM_PATH, {"--fault", "delay:every=1,ms=20000"});
    cnet::test::SerialDevice dev(CNET_DRIVER_PATH, sim.path());
    dev.device().retryCount = 1;
    dev.device().responseTimeout = 100;
    Bytes words(2);
    EXPECT_EQ(dev.Read(CNET_AREA_D, 0, words), DRV_ERR_NO_RESPONSE);  // cnetsim now sleeps on its answer
    const auto start = std::chrono::steady_clock::now();
    sim.process().Signal(SIGTERM);
    sim.process().Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
