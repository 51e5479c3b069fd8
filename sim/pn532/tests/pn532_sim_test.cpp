// The emulator is only useful if the real libnfc accepts it: these tests
// drive it with libnfc's pn532_uart driver over the pty, and check the frame
// decoder against hand-made byte strings.
#include <gtest/gtest.h>
#include <nfc/nfc.h>

#include <memory>
#include <string>

#include "tarnweld/sim/Pn532Emulator.h"
#include "tarnweld/sim/Pn532Frames.h"

namespace {

using namespace Tarnweld::Simulators::PN532;

TEST(Pn532FrameDecoder, SplitsTheHostStreamIntoFrames)
{
    // Wake-up preamble, a GetFirmwareVersion frame, an ACK, a NACK, and an
    // extended frame carrying the same command.
    const TBytes stream = {0x55, 0x55, 0x00, 0x00, 0x00, 0x00,                    // wake-up
                           0x00, 0x00, 0xFF, 0x02, 0xFE, 0xD4, 0x02, 0x2A, 0x00,  // command
                           0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00,                    // ACK
                           0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,                    // NACK
                           0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0xFE, 0xD4, 0x02, 0x2A, 0x00};
    // Byte by byte and in one piece give the same frames.
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "byte by byte" : "one piece");
        FrameDecoder decoder;
        std::vector<SHostFrame> frames;
        if (split) {
            for (const auto byte : stream) {
                for (auto& frame : decoder.Feed(&byte, 1)) {
                    frames.push_back(frame);
                }
            }
        } else {
            frames = decoder.Feed(stream.data(), stream.size());
        }
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].kind, SHostFrame::EKind::Command);
        EXPECT_EQ(frames[0].body, (TBytes{0xD4, 0x02}));
        EXPECT_EQ(frames[1].kind, SHostFrame::EKind::Ack);
        EXPECT_EQ(frames[2].kind, SHostFrame::EKind::Nack);
        EXPECT_EQ(frames[3].body, (TBytes{0xD4, 0x02}));
        EXPECT_EQ(decoder.DroppedFrames(), 0u);
        EXPECT_LE(decoder.Pending(), 1u);
    }
}

TEST(Pn532FrameDecoder, DropsBadFramesAndFindsTheNextGoodOne)
{
    const TBytes good = {0x00, 0x00, 0xFF, 0x02, 0xFE, 0xD4, 0x02, 0x2A, 0x00};
    const struct {
        const char* name;
        TBytes bad;
    } cases[] = {
        {"length checksum", {0x00, 0x00, 0xFF, 0x02, 0xFD, 0xD4, 0x02, 0x2A, 0x00}},
        {"data checksum", {0x00, 0x00, 0xFF, 0x02, 0xFE, 0xD4, 0x02, 0x2B, 0x00}},
        {"body too short", {0x00, 0x00, 0xFF, 0x01, 0xFF, 0xD4, 0x2C, 0x00}},
        {"extended length checksum", {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0xFD, 0xD4, 0x02, 0x2A}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FrameDecoder decoder;
        TBytes stream = row.bad;
        stream.insert(stream.end(), good.begin(), good.end());
        const auto frames = decoder.Feed(stream.data(), stream.size());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].body, (TBytes{0xD4, 0x02}));
        EXPECT_GE(decoder.DroppedFrames(), 1u);
    }
}

TEST(Pn532FrameDecoder, TheLastByteOfATakenFrameNeverStartsAnother)
{
    // The ACK's postamble 00 followed, in the next read, by bytes that would
    // complete a command frame if that 00 were taken for a start code.
    FrameDecoder decoder;
    const TBytes ack = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    const TBytes rest = {0xFF, 0x02, 0xFE, 0xD4, 0x02, 0x2A, 0x00};
    ASSERT_EQ(decoder.Feed(ack.data(), ack.size()).size(), 1u);
    EXPECT_TRUE(decoder.Feed(rest.data(), rest.size()).empty());
}

TEST(Pn532FrameEncoding, MatchesTheReaderFrames)
{
    EXPECT_EQ(EncodeFrame({0xD5, 0x03, 0x32, 0x01, 0x06, 0x07}),
              (TBytes{0x00, 0x00, 0xFF, 0x06, 0xFA, 0xD5, 0x03, 0x32, 0x01, 0x06, 0x07, 0xE8, 0x00}));
    EXPECT_EQ(EncodeAck(), (TBytes{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
    // A body over 255 bytes needs the extended form, and decodes back.
    TBytes body(300, 0x11);
    body[0] = 0xD4;
    const TBytes frame = EncodeFrame(body);
    EXPECT_EQ(frame.size(), 300u + 10u);
    FrameDecoder decoder;
    const auto frames = decoder.Feed(frame.data(), frame.size());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, body);
}

// libnfc's context and device, released in the right order.
class LibnfcSession {
public:
    explicit LibnfcSession(const std::string& port)
    {
        nfc_init(&context_);
        if (context_ != nullptr) {
            const std::string connection = "pn532_uart:" + port;
            device_ = nfc_open(context_, connection.c_str());
        }
    }
    ~LibnfcSession()
    {
        if (device_ != nullptr) {
            nfc_close(device_);
        }
        if (context_ != nullptr) {
            nfc_exit(context_);
        }
    }
    nfc_device* Device() const { return device_; }

    // The result of the selection; the target in target.
    int Select(nfc_target& target)
    {
        const nfc_modulation modulation = {NMT_ISO14443A, NBR_106};
        return nfc_initiator_select_passive_target(device_, modulation, nullptr, 0, &target);
    }

private:
    nfc_context* context_ = nullptr;
    nfc_device* device_ = nullptr;
};

TEST(Pn532Emulator, LibnfcOpensTheReaderAndSelectsACard)
{
    Emulator emulator;
    ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
    LibnfcSession session(emulator.PortPath());
    ASSERT_NE(session.Device(), nullptr);
    ASSERT_GE(nfc_initiator_init(session.Device()), 0);

    // Nothing on the reader: the selection times out.
    nfc_target target{};
    EXPECT_LE(session.Select(target), 0);

    const TBytes uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    emulator.PresentCard(uid);
    ASSERT_EQ(session.Select(target), 1);
    // libnfc's target is packed: copy members out before comparing by reference.
    const nfc_modulation_type type = target.nm.nmt;
    const std::uint8_t sak = target.nti.nai.btSak;
    const std::size_t uidLength = target.nti.nai.szUidLen;
    EXPECT_EQ(type, NMT_ISO14443A);
    EXPECT_EQ(sak, 0x08);
    ASSERT_EQ(uidLength, uid.size());
    EXPECT_EQ(TBytes(target.nti.nai.abtUid, target.nti.nai.abtUid + uid.size()), uid);
    // libnfc gives up on a selection without aborting it, so the card may
    // also have answered the first, abandoned one (libnfc drops that answer).
    EXPECT_GE(emulator.TargetsSelected(), 1u);
    EXPECT_EQ(emulator.DroppedFrames(), 0u);
}

TEST(Pn532Emulator, APhoneAnswersBothExchanges)
{
    Emulator emulator;
    ASSERT_TRUE(emulator.IsServing()) << emulator.Error();
    STarget phone;
    phone.uid = {0x08, 0x01, 0x02, 0x03};
    phone.sak = 0x20;
    phone.firstAnswer = TBytes{0xF2, 0x01};
    phone.secondAnswer = TBytes{0x12, 0x34, 0x56, 0x78, 0x9A};
    emulator.PresentTarget(phone);

    LibnfcSession session(emulator.PortPath());
    ASSERT_NE(session.Device(), nullptr);
    ASSERT_GE(nfc_initiator_init(session.Device()), 0);
    nfc_target target{};
    ASSERT_EQ(session.Select(target), 1);
    const std::uint8_t sak = target.nti.nai.btSak;
    EXPECT_EQ(sak, 0x20);

    const TBytes select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    std::uint8_t answer[264];
    int got =
        nfc_initiator_transceive_bytes(session.Device(), select.data(), select.size(), answer, sizeof answer, 500);
    ASSERT_EQ(got, 2);
    EXPECT_EQ(TBytes(answer, answer + 2), (TBytes{0xF2, 0x01}));
    const TBytes more = {0xF2, 0x01};
    got = nfc_initiator_transceive_bytes(session.Device(), more.data(), more.size(), answer, sizeof answer, 500);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(TBytes(answer, answer + 5), *phone.secondAnswer);
    // A third exchange gets no answer.
    EXPECT_LT(nfc_initiator_transceive_bytes(session.Device(), more.data(), more.size(), answer, sizeof answer, 500),
              0);
    const auto exchanges = emulator.Exchanges();
    ASSERT_GE(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0], select);
    EXPECT_EQ(exchanges[1], more);
}

TEST(Pn532Emulator, ADeadReaderFailsWithAnInputOutputError)
{
    auto emulator = std::make_unique<Emulator>();
    ASSERT_TRUE(emulator->IsServing()) << emulator->Error();
    LibnfcSession session(emulator->PortPath());
    ASSERT_NE(session.Device(), nullptr);
    ASSERT_GE(nfc_initiator_init(session.Device()), 0);
    emulator->Die();
    nfc_target target{};
    EXPECT_LT(session.Select(target), 0);
    EXPECT_EQ(nfc_device_get_last_error(session.Device()), NFC_EIO);
}

TEST(Pn532Emulator, ASecondEmulatorServesTheSameLinkPath)
{
    char directory[] = "/tmp/pn532-sim-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string link = std::string(directory) + "/reader";
    {
        auto first = std::make_unique<Emulator>(link);
        ASSERT_TRUE(first->IsServing()) << first->Error();
        EXPECT_EQ(first->PortPath(), link);
        first->Die();
        Emulator second(link);
        ASSERT_TRUE(second.IsServing()) << second.Error();
        // The second pty usually gets the first one's number; the first
        // emulator going away must not take the second one's link.
        first.reset();
        second.PresentCard({0x01, 0x02, 0x03, 0x04});
        LibnfcSession session(link);
        ASSERT_NE(session.Device(), nullptr);
        ASSERT_GE(nfc_initiator_init(session.Device()), 0);
        nfc_target target{};
        EXPECT_EQ(session.Select(target), 1);
    }
    // The last emulator took its link with it.
    EXPECT_NE(::access(link.c_str(), F_OK), 0);
    ::rmdir(directory);
}

}  // namespace
