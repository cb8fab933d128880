/*
 * Checks how voiceprints are sealed into blobs and opened again, and how speakers, their profiles
 * and their voiceprints are kept in the database. The cipher tests seal vectors with the fixture's
 * key and then open them intact, damaged or cut short, through the free function or a reusable
 * opener. The store tests create rows through the fixture, call the store on the same connection
 * and compare results or exact error texts. Each test builds its own SpeakerDb, so no rows carry
 * over from one to the next.
 */
#include "speaker_identity/speaker_store.h"

#include <gtest/gtest.h>

#include "core/unicode.h"
#include "speaker_identity/voiceprint_cipher.h"
#include "speaker_store_support.h"

namespace speaker_identity {
namespace {

using test::SpeakerDb;
using test::vec;

constexpr std::string_view kNow = "2026-02-01T00:00:00+00:00";

TEST(VoiceprintCipher, ABlobIsNonceCiphertextAndTagAndOpensBack) {
  SpeakerDb db;
  const std::vector<float> values = vec(0.25f, -1.5f, 3.0f);
  auto blob = seal_voiceprint(db.key(), values);
  ASSERT_TRUE(blob);
  // 12 bytes of nonce, 192 floats of 4 bytes (768) and a 16-byte tag make 796.
  EXPECT_EQ(blob->size(), 796u);
  auto other = seal_voiceprint(db.key(), values);
  ASSERT_TRUE(other);
  EXPECT_NE(*blob, *other) << "a fresh nonce every time";
  auto opened = open_voiceprint(db.key(), *blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, values);
}

TEST(VoiceprintCipher, EveryFlippedByteAndAWrongKeyFailToDecrypt) {
  SpeakerDb db;
  const auto blob = *seal_voiceprint(db.key(), vec(1, 2, 3));
  // The loop reaches nonce, ciphertext and tag alike, so a change in any of the three parts has to
  // be noticed, and all give the same error.
  for (size_t i = 0; i < blob.size(); ++i) {
    auto damaged = blob;
    damaged[i] ^= 0x01;
    auto opened = open_voiceprint(db.key(), damaged);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().message, kVoiceprintUndecryptable);
  }
  VoiceprintKey wrong = db.key();
  wrong[0] ^= 0xff;
  EXPECT_EQ(open_voiceprint(wrong, blob).error().message, kVoiceprintUndecryptable);
}

TEST(VoiceprintCipher, BlobsWithoutAPlaintextByteAreInvalid) {
  SpeakerDb db;
  // These are an empty blob, a nonce alone, and a nonce plus tag with nothing between. They must
  // report invalid rather than undecryptable, so the length has to be judged before decryption is
  // tried.
  for (size_t size : {0u, 12u, 28u}) {
    std::vector<uint8_t> blob(size, 0);
    EXPECT_EQ(open_voiceprint(db.key(), blob).error().message, kVoiceprintInvalid) << size;
  }
  // One float is the shortest vector that opens: 28 bytes of nonce and tag plus 4 make 32.
  auto one = *seal_voiceprint(db.key(), std::vector<float>{1.0f});
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(*open_voiceprint(db.key(), one), std::vector<float>{1.0f});
}

// Opening in place reuses one buffer: each view shows its own blob's values, whatever size the
// blob before it had and whether it opened.
TEST(VoiceprintCipher, OpeningInPlaceShowsEachBlobsOwnValues) {
  SpeakerDb db;
  VoiceprintOpener opener(db.key());
  // The sizes go 256, 2, a failure, 192, then 1 value. Stale floats from a longer blob, or a view
  // still sized for the one before, would show up as a wrong vector.
  const auto wide = *seal_voiceprint(db.key(), vec(1, 2, 3, 256));
  const auto narrow = *seal_voiceprint(db.key(), std::vector<float>{7.0f, 8.0f});
  auto damaged = *seal_voiceprint(db.key(), vec(4, 5, 6));
  // Index kNonceBytes is the first byte after the nonce, so the damage lands in the ciphertext.
  damaged[kNonceBytes] ^= 0x01;
  const auto usual = *seal_voiceprint(db.key(), vec(9, 8, 7));
  // Copies the view at once, because the next open writes over the buffer it points into.
  auto seen = [](std::span<const float> v) { return std::vector<float>(v.begin(), v.end()); };
  EXPECT_EQ(seen(*opener.open_in_place(wide)), vec(1, 2, 3, 256));
  EXPECT_EQ(seen(*opener.open_in_place(narrow)), (std::vector<float>{7.0f, 8.0f}));
  EXPECT_EQ(opener.open_in_place(damaged).error().message, kVoiceprintUndecryptable);
  EXPECT_EQ(seen(*opener.open_in_place(usual)), vec(9, 8, 7));
  auto odd = *seal_voiceprint(db.key(), std::vector<float>{1.0f});
  EXPECT_EQ(opener.open_in_place(std::vector<uint8_t>(28, 0)).error().message, kVoiceprintInvalid);
  EXPECT_EQ(seen(*opener.open_in_place(odd)), std::vector<float>{1.0f});
}

TEST(VoiceprintCipher, OneOpenerOpensManyBlobsAndAFailureDoesNotSpoilTheNext) {
  SpeakerDb db;
  VoiceprintOpener opener(db.key());
  const auto first = *seal_voiceprint(db.key(), vec(1, 2, 3));
  auto damaged = *seal_voiceprint(db.key(), vec(4, 5, 6));
  damaged.back() ^= 0x01;
  const auto last = *seal_voiceprint(db.key(), std::vector<float>{7.0f});
  // The leading -1 shows that open_into appends to the vector and leaves what was there alone.
  std::vector<float> all{-1.0f};
  EXPECT_EQ(*opener.open_into(first, all), 192u);
  EXPECT_EQ(opener.open_into(damaged, all).error().message, kVoiceprintUndecryptable);
  EXPECT_EQ(opener.open_into(std::vector<uint8_t>(28, 0), all).error().message, kVoiceprintInvalid);
  EXPECT_EQ(*opener.open_into(last, all), 1u);
  // 1 value from the start, 192 from the first blob and 1 from the last make 194. The two failures
  // between them must not leave partly decrypted or zero values behind.
  ASSERT_EQ(all.size(), 194u) << "a failed blob adds nothing";
  EXPECT_EQ(all.front(), -1.0f);
  EXPECT_EQ(std::vector<float>(all.begin() + 1, all.end() - 1), vec(1, 2, 3));
  EXPECT_EQ(all.back(), 7.0f);
  EXPECT_EQ(*opener.open(first), vec(1, 2, 3));
}

TEST(SpeakerStore, NamesAreUniqueByteForByteAndRenamingToTheOwnNamePasses) {
  SpeakerDb db;
  auto ann = db.add_speaker("Ann");
  auto twice = create_speaker(db.conn(), "Ann", true, kNow);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, kNameTaken);
  // A different case is a different name, so this succeeds. It also occupies "ann", which the
  // rename further down then runs into.
  EXPECT_TRUE(create_speaker(db.conn(), "ann", true, kNow));
  // The uniqueness check has to leave out the speaker's own row, or switching use_name while
  // keeping the name would fail as taken.
  auto same = update_speaker(db.conn(), ann.id, "Ann", false, kNow);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_FALSE(same->use_name);
  EXPECT_EQ(update_speaker(db.conn(), ann.id, "ann", true, kNow).error().message, kNameTaken);
  // An empty name is refused by both calls, but with different texts: updating has its own
  // message, creating reports kNameRule.
  EXPECT_EQ(update_speaker(db.conn(), ann.id, "", true, kNow).error().message, "A confirmed speaker needs a name");
  EXPECT_EQ(create_speaker(db.conn(), "", true, kNow).error().message, kNameRule);
}

TEST(SpeakerStore, UnknownIdsAreNotFound) {
  SpeakerDb db;
  EXPECT_EQ(get_speaker(db.conn(), "nope").error().message, kSpeakerNotFound);
  EXPECT_EQ(update_speaker(db.conn(), "nope", "X", true, kNow).error().message, kSpeakerNotFound);
  EXPECT_EQ(set_speaker_profile(db.conn(), "nope", {}, "", kNow).error().message, kSpeakerNotFound);
  EXPECT_EQ(delete_speaker(db.conn(), "nope").error().message, kSpeakerNotFound);
}

TEST(SpeakerStore, ProfileLimitsCountCharactersAtTheirEdges) {
  SpeakerDb db;
  const auto s = db.add_speaker("Bob");
  // Aliases are trimmed first and blank ones dropped, so four entries become two. An alias equal
  // to the speaker's own name is kept.
  auto kept = set_speaker_profile(db.conn(), s.id, {"  Bob ", "", " \t", "Rob"}, "", kNow);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->aliases, (std::vector<std::string>{"Bob", "Rob"}));

  std::string long200;
  // This character takes two bytes in UTF-8, so the string has 200 characters but 400 bytes. A
  // limit counted in bytes would wrongly refuse it.
  for (int i = 0; i < 200; ++i) long200 += "\u00e9";
  struct Case {
    std::vector<std::string> aliases;
    std::string avatar;
    const char* error;  // null: accepted
  };
  // Each limit is tried at its last accepted value and one past it: 20 and 21 aliases, 200 and 201
  // characters, 2,000 and 2,001 for the avatar. The 21 aliases are all equal and still refused, so
  // repeats count towards the limit.
  const Case cases[] = {
      {std::vector<std::string>(20, "a"), "", nullptr},
      {std::vector<std::string>(21, "a"), "", "Use up to 20 aliases of at most 200 characters"},
      {{long200}, "", nullptr},
      {{long200 + "x"}, "", "Use up to 20 aliases of at most 200 characters"},
      {{}, std::string(2000, 'a'), nullptr},
      {{}, std::string(2001, 'a'), "Avatar reference must contain at most 2,000 characters"},
  };
  for (const Case& c : cases) {
    auto r = set_speaker_profile(db.conn(), s.id, c.aliases, c.avatar, kNow);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
}

TEST(SpeakerStore, ListingIsConfirmedSpeakersNewestFirstWithTheirVoiceprintCounts) {
  SpeakerDb db;
  const auto a = db.add_speaker("A");
  const auto b = db.add_speaker("B");
  // Inserted directly to get the status 'candidate'. Its 2027 date would put it first in the list
  // if candidates were not filtered out.
  ASSERT_TRUE(db.conn().exec("INSERT INTO speakers(id,name,label,status,created_at,updated_at) "
                             "VALUES('c','C','C','candidate','2027-01-01','2027-01-01')"));
  // B was created a second after A, so B would lead the list without these. Storing a voiceprint
  // also moves its speaker's change time, here to minute 01, which brings A to the front.
  db.add_voiceprint(a.id, vec(1, 0), 6.5, true);
  db.add_voiceprint(a.id, vec(0, 1), 10.0, false);
  auto list = list_speakers(db.conn());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a.id) << "its voiceprint made it the newest change";
  EXPECT_EQ((*list)[1].id, b.id);
  // Both voiceprints count here and in the seconds (6.5 + 10.0 = 16.5), while only the one with an
  // explicit row is eligible. One eligible voiceprint is enough for enrolled.
  EXPECT_EQ((*list)[0].voiceprint_count, 2);
  EXPECT_DOUBLE_EQ((*list)[0].speech_seconds, 16.5);
  EXPECT_EQ((*list)[0].eligible_voiceprint_count, 1);
  EXPECT_TRUE((*list)[0].enrolled);
  EXPECT_FALSE((*list)[1].enrolled);
  EXPECT_EQ(get_speaker(db.conn(), "c").error().message, kSpeakerNotFound);
  EXPECT_EQ(create_speaker(db.conn(), "C", true, kNow).error().message, kNameTaken) << "candidates' names count";
}

TEST(SpeakerStore, SpeakerJsonHasItsMembersInTheirOrder) {
  SpeakerDb db;
  const auto a = db.add_speaker("A");
  db.add_voiceprint(a.id, vec(1, 0), 6.5, true);
  const auto s = *get_speaker(db.conn(), a.id);
  const auto json = speaker_json(s);
  // Keys are collected in iteration order, so a JSON object that sorts its members would fail
  // here: "aliases" would come before "id".
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "aliases", "avatar", "label", "status", "useName",
                                            "voiceprintCount", "enrolled", "eligibleVoiceprintCount", "speechSeconds",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(json["voiceprintCount"], 1);
  EXPECT_EQ(json["speechSeconds"], 6.5);
  EXPECT_EQ(json["status"], "confirmed");
}

TEST(SpeakerStore, AliasesThatAreNotAnArrayOfStringsReadAsNone) {
  SpeakerDb db;
  const auto a = db.add_speaker("A");
  // Text that is no JSON, JSON that is no array, and an array with one non-string. In the last
  // case the valid "x" is dropped too: the list is read whole or not at all.
  for (const char* text : {"not json", "{\"a\":1}", "[\"x\",2]"}) {
    auto st = db.conn().prepare("UPDATE speakers SET aliases=?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, text));
    ASSERT_TRUE(st->execute());
    EXPECT_TRUE(get_speaker(db.conn(), a.id)->aliases.empty()) << text;
  }
}

TEST(SpeakerStore, DeletingASpeakerTakesItsVoiceprintsAndTheirExplicitRows) {
  SpeakerDb db;
  const auto a = db.add_speaker("A");
  const auto b = db.add_speaker("B");
  db.add_voiceprint(a.id, vec(1, 0), 5, true);
  db.add_voiceprint(a.id, vec(0, 1), 5, true);
  db.add_voiceprint(b.id, vec(0, 1), 5, true);
  ASSERT_TRUE(delete_speaker(db.conn(), a.id));
  // The one row left in each table is B's, so the delete neither leaves A's rows behind nor
  // reaches past A.
  EXPECT_EQ(db.count("voiceprints"), 1);
  EXPECT_EQ(db.count("explicit_voiceprints"), 1);
  EXPECT_EQ(db.count("speakers"), 1);
}

TEST(SpeakerStore, AStoredVoiceprintIsSealedAndDescribed) {
  SpeakerDb db;
  const auto a = db.add_speaker("A");
  const std::string id = db.add_voiceprint(a.id, vec(1, 2, 3), 7.25);
  auto st = db.conn().prepare(
      "SELECT embedding, embedding_dim, speech_seconds, model, source_memo_id, source_speaker FROM voiceprints WHERE id=?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, id));
  ASSERT_TRUE(*st->step());
  const auto blob = st->blob(0);
  EXPECT_EQ(blob.size(), 796u);
  // Opening the raw column with the fixture's key proves that the table holds the sealed form, not
  // the plain floats.
  EXPECT_EQ(*open_voiceprint(db.key(), blob), vec(1, 2, 3));
  EXPECT_EQ(st->int64(1), 192);
  EXPECT_DOUBLE_EQ(st->float64(2), 7.25);
  EXPECT_EQ(st->text(3), kVoiceprintModel);
  EXPECT_EQ(st->text(4), "memo-1");
  EXPECT_EQ(st->text(5), "SPEAKER_00");
}

}  // namespace
}  // namespace speaker_identity
