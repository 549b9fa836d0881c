// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiFile.h"

#include "lumoFiles.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <unordered_map>

namespace lumo {

// Builds, edits, reads and writes the tracks of a MIDI file. Reading goes from ReadBuffer through
// ReadChunks to ReadTrackEvents, which gives every complete event to PutEvent, where delta times
// add up to start times; once a track is whole, CalcOffEvents pairs its notes. Writing goes from
// Encode through the header and track chunks and uses the stored delta times, so UpdateDeltaTime
// must run after start times change. FMidiTrack is the shared cursor: reading, CreateTrack and
// Encode move it, and the track routines work on the track it points to.
const char *const kCopyrightNotice = "(c) Batuka Rhythm Generator";

// ---------------------------------------------------------------------------------------------
// TMyMidiTrack

int32_t TMyMidiTrack::TrackLength() const
{
    // This is the time of the last event in list order, not the largest one. After AddEvent the
    // two can differ until UpdateDeltaTime sorts the list.
    return FTrackEventList.empty() ? 0 : FTrackEventList.back()->StartTime();
}

void TMyMidiTrack::Modified()
{
    if (FTrackModified) FTrackModified(true);
}

// Appends by delta time: deltas of 96 and then 48 give start times 96 and 144. It overwrites any
// start time the event had and, unlike AddEvent, does not call Modified.
void TMyMidiTrack::PutEvent(std::unique_ptr<TLumoMidiEvent> mEvent)
{
    const uint8_t ev = mEvent->Event();
    if (ev == 0xFF) {
        switch (mEvent->Data1()) {
        // Several text events of one type in a track are joined without a separator.
        case 1: FTrackKeyword += mEvent->Letter(); break;
        case 2: FTrackCopyright += mEvent->Letter(); break;
        case 3: FTrackName += mEvent->Letter(); break;
        case 4: FTrackInstrument += mEvent->Letter(); break;
        case 5: FTrackLyricText += mEvent->Letter(); break;
        default: break;
        }
    } else if ((ev & 0xF0) == 0xB0 || (ev & 0xF0) == 0xC0) {
        // Only control and program changes mark a channel as used; notes alone do not.
        FTrackChannels[ev & 0x0F] = true;
    }
    // Every event's delta time counts, system-exclusive ones included, as in every MIDI file.
    const int32_t time = AddTicks(FTrackTime, mEvent->DeltaTime());
    mEvent->SetStartTime(time);
    FTrackTime = time;
    FTrackEventList.push_back(std::move(mEvent));
}

void TMyMidiTrack::PutEndEvent()
{
    // The delta time stays 0, so the end mark stands at the time of the event put before it. Call
    // this after the last event of the track.
    auto e = std::make_unique<TLumoMidiEvent>();
    e->SetEvent(0xFF);
    e->SetData1(0x2F);
    PutEvent(std::move(e));
}

void TMyMidiTrack::PutCopyright()
{
    auto e = std::make_unique<TLumoMidiEvent>();
    e->SetEvent(0xFF);
    e->SetData1(0x02);
    e->SetLetter(kCopyrightNotice);
    PutEvent(std::move(e));
}

// Takes ownership and appends the events as they are: no start time is worked out and FTrackTime
// stays, unlike in PutEvent. The index returned is that of the last event appended, so it is the
// note-off's when Related is given.
int32_t TMyMidiTrack::AddEvent(std::unique_ptr<TLumoMidiEvent> mEvent, std::unique_ptr<TLumoMidiEvent> Related)
{
    // A null Related passes even when the event has a link, so a caller can add the partner
    // separately.
    LUMO_ASSERT(Related.get() == mEvent->RelatedEvent() || !Related, "Related event does not match.");
    FTrackEventList.push_back(std::move(mEvent));
    if (Related) FTrackEventList.push_back(std::move(Related));
    Modified();
    return TrackEventCount() - 1;
}

// Takes out the event and its linked partner. With FreeIt both are destroyed here and the result
// is empty; otherwise the returned list owns them, the event first and then its partner. Modified
// is called once for each event found.
TEventList TMyMidiTrack::DelEvent(TLumoMidiEvent *mEvent, bool FreeIt)
{
    TEventList removed;
    if (!mEvent) return removed;
    // The link is read before the loop, because with FreeIt the event is already gone when the
    // partner's turn comes.
    TLumoMidiEvent *const related = mEvent->RelatedEvent();
    for (TLumoMidiEvent *target : {mEvent, related}) {
        if (!target) continue;
        for (auto i = static_cast<ptrdiff_t>(FTrackEventList.size()) - 1; i >= 0; --i) {
            if (FTrackEventList[static_cast<size_t>(i)].get() != target) continue;
            auto owned = std::move(FTrackEventList[static_cast<size_t>(i)]);
            FTrackEventList.erase(FTrackEventList.begin() + i);
            if (!FreeIt) removed.push_back(std::move(owned));
            Modified();
            break;
        }
    }
    return removed;
}

TLumoMidiEvent *TMyMidiTrack::GetEvent(int32_t Index) const
{
    if (Index < 0 || Index >= TrackEventCount()) return nullptr;
    return FTrackEventList[static_cast<size_t>(Index)].get();
}

TLumoMidiEvent *TMyMidiTrack::GetLastEvent() const
{
    return FTrackEventList.empty() ? nullptr : FTrackEventList.back().get();
}

bool TMyMidiTrack::GetChannels(int32_t Index) const
{
    return Index >= 0 && Index < 16 && FTrackChannels[static_cast<size_t>(Index)];
}

// Each note-on takes the first later note-off of its channel and key that is still free. Free
// note-offs are kept per channel and key in list order; those before the current note-on can
// never be taken again, so every queue is consumed from the front and the pass stays linear.
void TMyMidiTrack::CalcOffEvents()
{
    const size_t n = FTrackEventList.size();
    struct Queue {
        std::vector<size_t> at;
        size_t head = 0;
    };
    std::unordered_map<uint32_t, Queue> freeOffs;
    // Channel and key share one number: channel 2 with key 60 gives 2 * 256 + 60 = 572.
    auto noteOf = [](const TLumoMidiEvent &e) { return static_cast<uint32_t>((e.Event() & 0x0F) << 8 | e.Data1()); };
    for (size_t j = 0; j < n; ++j) {
        const TLumoMidiEvent &e = *FTrackEventList[j];
        // Note-offs paired in an earlier run are left out, so they are not given to a second
        // note-on.
        if (e.EventType() == TLumoEventType::etOff && e.TimeLength() != kPairedOff)
            freeOffs[noteOf(e)].at.push_back(j);
    }
    for (size_t i = 0; i < n; ++i) {
        TLumoMidiEvent &on = *FTrackEventList[i];
        if (on.EventType() != TLumoEventType::etOn) continue;
        const auto found = freeOffs.find(noteOf(on));
        if (found == freeOffs.end()) continue;
        Queue &q = found->second;
        while (q.head < q.at.size() && q.at[q.head] < i) ++q.head;
        if (q.head == q.at.size()) continue;
        // Advancing head takes the note-off out of the queue. Overlapping notes of one key pair
        // first in, first out: note-ons at places 0 and 1 with note-offs at 2 and 3 give the pairs
        // 0 with 2 and 1 with 3.
        TLumoMidiEvent &off = *FTrackEventList[q.at[q.head++]];
        on.SetTimeLength(AddTicks(off.StartTime(), -static_cast<int64_t>(on.StartTime())));
        // Only the note-on holds the link. The note-off is marked as taken through its time
        // length, which is therefore no real length.
        on.SetRelatedEvent(&off);
        off.SetTimeLength(kPairedOff);
    }
    // Note-ons left without a partner go, as if deleted one by one from the last to the first.
    size_t dropped = 0;
    // The stable form keeps the remaining events in order. Only the owning pointers move, not the
    // events, so the links set above stay valid.
    auto keep = std::stable_partition(FTrackEventList.begin(), FTrackEventList.end(), [&](const auto &e) {
        return !(e->EventType() == TLumoEventType::etOn && e->RelatedEvent() == nullptr);
    });
    dropped = static_cast<size_t>(std::distance(keep, FTrackEventList.end()));
    FTrackEventList.erase(keep, FTrackEventList.end());
    for (size_t k = 0; k < dropped; ++k) Modified();
}

void TMyMidiTrack::UpdateDeltaTime()
{
    TLumoMidiEvent *endEvent = nullptr;
    int32_t largest = 0;
    for (const auto &e : FTrackEventList) {
        // When a track holds several end marks, the last in the list is the one moved to the end;
        // the others sort by their own time.
        if (e->Event() == 0xFF && e->Data1() == 0x2F) endEvent = e.get();
    }
    // The old end mark is left out of the maximum, so the track can also become shorter when its
    // last events have gone.
    for (const auto &e : FTrackEventList)
        if (e.get() != endEvent && e->StartTime() > largest) largest = e->StartTime();
    // The end of the track sorts after every other event and then stands at the largest time.
    // The sort key is wide, so a time near the top of the range cannot wrap.
    auto key = [&](const TLumoMidiEvent *e) { return e == endEvent ? int64_t{largest} + 255 : int64_t{e->StartTime()}; };
    // Events at the same time keep their list order, so a note-off listed before a note-on of the
    // same tick stays before it. The end mark's key is 255 above the largest time and so comes
    // last.
    std::stable_sort(FTrackEventList.begin(), FTrackEventList.end(),
                     [&](const auto &a, const auto &b) { return key(a.get()) < key(b.get()); });
    if (endEvent) endEvent->SetStartTime(largest);
    // Every difference is checked before any delta time changes.
    std::vector<int32_t> deltas(FTrackEventList.size());
    for (size_t i = 1; i < FTrackEventList.size(); ++i)
        deltas[i] = AddTicks(FTrackEventList[i]->StartTime(), -static_cast<int64_t>(FTrackEventList[i - 1]->StartTime()));
    // The count starts at 1: the first event has no predecessor and keeps the delta time it has.
    for (size_t i = 1; i < FTrackEventList.size(); ++i) FTrackEventList[i]->SetDeltaTime(deltas[i]);
    Modified();
}

// ---------------------------------------------------------------------------------------------
// Writer helpers

void WriteVarLen(std::vector<uint8_t> &out, int32_t Value)
{
    // Splits the value into groups of 7 bits, lowest first, and writes them in reverse with the
    // top bit set on all but the last. The value 200 gives the groups 48 and 01 and is written as
    // 81 48.
    uint32_t v = static_cast<uint32_t>(Value);
    // Five groups hold 35 bits, enough for all 32 bits of the value, a negative one included.
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

namespace {

// Decimal integer as the meter and key texts hold it; 0 when the text is not one.
int32_t IntOrZero(const std::string &s)
{
    std::string t = s;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(t.begin());
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    if (t.empty()) return 0;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i >= t.size()) return 0;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return 0;
        v = v * 10 + (t[i] - '0');
        // Testing after every digit keeps v far from the 64-bit limit, however long the text is. A
        // number beyond 2147483647 gives 0.
        if (v > INT32_MAX) return 0;
    }
    return static_cast<int32_t>(neg ? -v : v);
}

void SplitAtSlash(const std::string &text, int32_t &before, int32_t &after)
{
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        // Without a slash the whole text counts as the second number and the first is 0.
        before = 0;
        after = IntOrZero(text);
    } else {
        before = IntOrZero(text.substr(0, slash));
        after = IntOrZero(text.substr(slash + 1));
    }
}

void PutBE32(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutBE16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

std::unique_ptr<TLumoMidiEvent> MetaEvent(uint8_t type, const std::string &data)
{
    auto e = std::make_unique<TLumoMidiEvent>();
    e->SetEvent(0xFF);
    e->SetData1(type);
    e->SetLetter(data);
    return e;
}

std::string LowerExtension(const std::string &name)
{
    const auto slash = name.find_last_of('/');
    // The directory part is cut off first, so a dot in a folder name is not taken for an
    // extension: "a.b/song" has none.
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = last.substr(dot);
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

std::string MeterToData(const std::string &Meter)
{
    int32_t num = 0, den = 0;
    SplitAtSlash(Meter, num, den);
    std::string d;
    d += static_cast<char>(num & 0xFF);
    d += static_cast<char>(((den / 4) + 1) & 0xFF);
    d += static_cast<char>(0);
    d += static_cast<char>(8);
    return d;
}

std::string KeyToData(const std::string &Key)
{
    int32_t sf = 0, mi = 0;
    SplitAtSlash(Key, sf, mi);
    std::string d;
    // A negative count of sharps, meaning flats, becomes a two's complement byte: "-1/0" gives FF
    // 00, which is F major.
    d += static_cast<char>(sf & 0xFF);
    d += static_cast<char>(mi & 0xFF);
    return d;
}

std::string SpeedToTempoData(int32_t Speed)
{
    // Converts beats per minute to microseconds per quarter note: 120 gives 500000, stored as 07
    // A1 20. Speed must not be 0; CreateTrack calls this only for speeds above 0.
    const uint32_t t = static_cast<uint32_t>(60000000 / Speed);
    std::string d;
    d += static_cast<char>((t >> 16) & 0xFF);
    d += static_cast<char>((t >> 8) & 0xFF);
    d += static_cast<char>(t & 0xFF);
    return d;
}

// ---------------------------------------------------------------------------------------------
// TLumoMidiFile: writing

void TLumoMidiFile::SetFileName(const std::string &v)
{
    FFileName = v;
    FFileReady = false;
    const std::string ext = LowerExtension(v);
    // Any other extension, and the empty name set by ResetFile, leaves the file type as it was.
    if (ext == ".mid" || ext == ".midi" || ext == ".kar") FFileType = TFileType::feMidi;
    else if (ext == ".ove") FFileType = TFileType::feOve;
    if (FOnFileChanged) FOnFileChanged(this);
}

int32_t TLumoMidiFile::MidiLength() const
{
    // The result is -1 without tracks, which tells that case from tracks of length 0.
    int32_t len = -1;
    for (const auto &t : FTrackList) len = std::max(len, t->TrackLength());
    return len;
}

void TLumoMidiFile::ResetFile()
{
    // The cursor points into the list, so it is cleared before the tracks are destroyed.
    FMidiTrack = nullptr;
    FTrackList.clear();
    SetFileName("");
}

void TLumoMidiFile::CreateHeader(int32_t APulsesPerQuarter, bool IsNew)
{
    if (IsNew) {
        FMidiHeader.HeaderType = TLumoHeaderType::ftMultiSynch;
        FMidiHeader.PulsesPerQuarter = APulsesPerQuarter;
    }
    // The count is taken from the list at this moment and SetTrack does not renew it, so call this
    // after the last track is added. With IsNew false the type and the resolution stay.
    FMidiHeader.NumberTracks = TrackCount();
}

void TLumoMidiFile::CreateTrack(const std::string &ATrackName, int32_t AChannel, int32_t ASpeed,
                                const std::string &AMeter, const std::string &AKey)
{
    auto track = std::make_unique<TMyMidiTrack>();
    // The cursor is set before the track joins the list, because the events below go through it
    // and SetTrack asserts that it is not null.
    FMidiTrack = track.get();
    // A speed of 0 ends the opening events at the tempo, as the original builder's division did.
    do {
        if (!ATrackName.empty()) FMidiTrack->PutEvent(MetaEvent(0x03, ATrackName));
        if (!AMeter.empty()) FMidiTrack->PutEvent(MetaEvent(0x58, MeterToData(AMeter)));
        if (!AKey.empty()) FMidiTrack->PutEvent(MetaEvent(0x59, KeyToData(AKey)));
        if (ASpeed == 0) break;
        // A negative speed leaves out the tempo event but still goes on to the program change.
        if (ASpeed > 0) FMidiTrack->PutEvent(MetaEvent(0x51, SpeedToTempoData(ASpeed)));
        if (AChannel >= 0) {
            auto pc = std::make_unique<TLumoMidiEvent>();
            // The channel is added to the status byte, so 3 gives C3. It must not exceed 15, or
            // the sum becomes another kind of message. The program number stays 0.
            pc->SetEvent(static_cast<uint8_t>(0xC0 + AChannel));
            FMidiTrack->PutEvent(std::move(pc));
        }
    } while (false);
    SetTrack(std::move(track));
}

void TLumoMidiFile::SetTrack(std::unique_ptr<TMyMidiTrack> Value)
{
    LUMO_ASSERT(FMidiTrack != nullptr, "Assertion failure");
    FMidiTrack = Value.get();
    FTrackList.push_back(std::move(Value));
}

TMyMidiTrack *TLumoMidiFile::GetTrack(int32_t Index) const
{
    if (Index < 0 || Index >= TrackCount()) return nullptr;
    return FTrackList[static_cast<size_t>(Index)].get();
}

void TLumoMidiFile::WriteHeaderChunk(std::vector<uint8_t> &out) const
{
    // The length 6 covers the three 16-bit fields that follow.
    out.insert(out.end(), {'M', 'T', 'h', 'd', 0, 0, 0, 6});
    PutBE16(out, static_cast<uint32_t>(FMidiHeader.HeaderType));
    PutBE16(out, static_cast<uint32_t>(FMidiHeader.NumberTracks) & 0xFFFF);
    PutBE16(out, static_cast<uint32_t>(FMidiHeader.PulsesPerQuarter) & 0xFFFF);
}

void TLumoMidiFile::WriteTrackChunk(std::vector<uint8_t> &out) const
{
    // The events are collected apart from the output, since the chunk's length stands before its
    // data. A track that is too long thus throws before any of it reaches out.
    std::vector<uint8_t> data;
    for (const auto &e : FMidiTrack->Events()) {
        WriteVarLen(data, e->DeltaTime());
        const uint8_t ev = e->Event();
        // Every status byte is written out, even when it repeats the one before; running status is
        // used only in reading.
        if (ev >= 0x80) data.push_back(ev);
        if (ev == 0xFF) {
            data.push_back(e->Data1());
            WriteVarLen(data, static_cast<int32_t>(e->Letter().size()));
            data.insert(data.end(), e->Letter().begin(), e->Letter().end());
        } else if ((ev >= 0x80 && ev <= 0xBF) || (ev >= 0xE0 && ev <= 0xEF)) {
            data.push_back(e->Data1());
            data.push_back(e->Data2());
        } else if (ev >= 0xC0 && ev <= 0xDF) {
            data.push_back(e->Data1());
        } else if (ev == 0xF0 || ev == 0xF7) {
            // System-exclusive data goes with its length, as it was read.
            WriteVarLen(data, static_cast<int32_t>(e->Letter().size()));
            data.insert(data.end(), e->Letter().begin(), e->Letter().end());
        }
    }
    if (data.size() > static_cast<size_t>(kMaxTrackData))
        throw std::runtime_error(Format("Overflow track size: %d!", static_cast<int>(std::min<size_t>(data.size(), INT32_MAX))));
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    PutBE32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::vector<uint8_t> TLumoMidiFile::Encode()
{
    std::vector<uint8_t> out;
    if (FFileType == TFileType::feMidi) {
        WriteHeaderChunk(out);
        for (const auto &t : FTrackList) {
            // WriteTrackChunk takes its events from the cursor, so after Encode the cursor stands
            // on the last track.
            FMidiTrack = t.get();
            WriteTrackChunk(out);
        }
    }
    return out;
}

void TLumoMidiFile::WriteFile()
{
    // Encoding comes first, so a track over the size limit throws before the file is touched.
    const std::vector<uint8_t> bytes = Encode();
    WriteFileAtomic(FFileName, bytes);
    FFileReady = true;
    if (FOnFileModified) FOnFileModified(false);
}

// ---------------------------------------------------------------------------------------------
// TLumoMidiFile: reading. Every read goes through Reader, which never passes its end.

namespace {

// Cut means that the data ended inside the quantity, TooLarge that it needs more than 32 bits. For
// a delta time ReadTrackEvents treats them differently: a cut one ends the track quietly, a too
// large one refuses the file.
enum class VarLenResult { Ok, Cut, TooLarge };

// A cursor over bytes it does not own, which must outlive it. Every read returns false and leaves
// the position alone when too little is left, except VarLen, which has then used up the bytes it
// read.
struct Reader {
    const uint8_t *p;
    const uint8_t *end;

    size_t Left() const { return static_cast<size_t>(end - p); }
    bool Byte(uint8_t &b)
    {
        if (p >= end) return false;
        b = *p++;
        return true;
    }
    bool Peek(uint8_t &b) const
    {
        if (p >= end) return false;
        b = *p;
        return true;
    }
    bool BE(int bytes, uint32_t &v)
    {
        if (Left() < static_cast<size_t>(bytes)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | *p++;
        return true;
    }
    // A quantity of any number of bytes, most significant group first.
    VarLenResult VarLen(uint32_t &v)
    {
        uint64_t wide = 0;
        uint8_t b = 0;
        bool large = false;
        do {
            if (!Byte(b)) return VarLenResult::Cut;
            // For 81 48 the first byte gives 1 and the second 1 * 128 + 72 = 200. Before the shift
            // wide is at most 32 bits, so the 64-bit value cannot overflow.
            wide = (wide << 7) | (b & 0x7F);
            if (wide > UINT32_MAX) {
                large = true;
                wide &= UINT32_MAX;  // the rest of the bytes are still taken
            }
        } while (b & 0x80);
        v = static_cast<uint32_t>(wide);
        return large ? VarLenResult::TooLarge : VarLenResult::Ok;
    }
    bool Bytes(size_t n, std::string &out)
    {
        // The length is compared with what is left instead of being added to p, so a huge length
        // from the file cannot carry the pointer past the end.
        if (Left() < n) return false;
        out.assign(reinterpret_cast<const char *>(p), n);
        p += n;
        return true;
    }
    bool Skip(size_t n)
    {
        if (Left() < n) return false;
        p += n;
        return true;
    }
};

}  // namespace

void TLumoMidiFile::ReadFile()
{
    const std::vector<uint8_t> bytes = ReadWholeFile(FFileName);
    ReadBuffer(bytes.data(), bytes.size());
}

void TLumoMidiFile::ReadFile(std::istream &Stream)
{
    // These iterators take the raw bytes; the formatted ones would skip whitespace and lose data.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
    ReadBuffer(bytes.data(), bytes.size());
}

void TLumoMidiFile::ReadFile(const uint8_t *Data, size_t Size) { ReadBuffer(Data, Size); }

void TLumoMidiFile::ReadBuffer(const uint8_t *Data, size_t Size)
{
    FMidiTrack = nullptr;
    FTrackList.clear();
    // These are start values for the minimum and maximum kept in ReadTrackEvents. After a file
    // without notes the low note is still above the high one.
    FLowNote = 255;
    FHighNote = 0;
    if (FFileType == TFileType::feMidi) {
        try {
            ReadChunks(Data, Size);
        } catch (...) {
            // A refused file leaves nothing half read.
            FMidiTrack = nullptr;
            FTrackList.clear();
            FLowNote = 255;
            FHighNote = 0;
            throw;
        }
    }
    FFileReady = true;
    // This must come after the reading: CalcOffEvents may have reported true through the same
    // handler when it dropped note-ons without a partner.
    if (FOnFileModified) FOnFileModified(false);
}

void TLumoMidiFile::ReadChunks(const uint8_t *Data, size_t Size)
{
    Reader r{Data, Data + Size};
    std::string magic;
    if (!r.Bytes(4, magic) || magic != "MThd") throw std::runtime_error("Invalid midi header!");
    uint32_t length = 0, format = 0, tracks = 0, division = 0;
    // whole turns false at the first field that is cut short; the fields read before it are kept.
    bool whole = r.BE(4, length) && r.BE(2, format);
    if (whole) {
        // A format above 2 has no matching header type, so the former value stays.
        if (format <= 2) FMidiHeader.HeaderType = static_cast<TLumoHeaderType>(format);
        whole = r.BE(2, tracks);
    }
    if (whole) {
        // The number is only stored. The loop below goes by the data that is left, so the list may
        // hold more or fewer tracks than the header states.
        FMidiHeader.NumberTracks = static_cast<int32_t>(tracks);
        whole = r.BE(2, division);
    }
    if (whole) FMidiHeader.PulsesPerQuarter = static_cast<int32_t>(division);
    // A longer header carries fields of later versions of the format: they are skipped.
    if (whole && length > 6) whole = r.Skip(length - 6);
    // A header cut short ends the reading there.
    while (whole && r.p < r.end) {
        std::string tag;
        uint32_t len = 0;
        if (!r.Bytes(4, tag) || tag != "MTrk" || !r.BE(4, len)) break;
        // A chunk that claims more than is left holds what is left.
        const size_t take = std::min<size_t>(len, r.Left());
        Reader chunk{r.p, r.p + take};
        // The outer reader moves past the chunk before its events are read, so a track that breaks
        // off early does not shift the start of the next one.
        r.p += take;

        auto track = std::make_unique<TMyMidiTrack>();
        FMidiTrack = track.get();
        FMidiTrack->SetTrackModified(FOnFileModified);
        FTrackList.push_back(std::move(track));
        // The index must be set before the events are read, because ReadTrackEvents stamps it on
        // each of them.
        FMidiTrack->SetTrackIndex(TrackCount() - 1);
        ReadTrackEvents(chunk.p, chunk.end);
        // Pairing needs the whole track, as a note-off stands after its note-on.
        FMidiTrack->CalcOffEvents();
    }
}

void TLumoMidiFile::ReadTrackEvents(const uint8_t *Begin, const uint8_t *End)
{
    Reader chunk{Begin, End};
    // An event holds its track number in 8 bits, so track index 256 is stored as 0.
    const uint8_t trackNo = static_cast<uint8_t>(FMidiTrack->TrackIndex() & 0xFF);
    // Running status is the status of the last channel message; meta and system-exclusive
    // events between channel messages leave it as it is.
    uint8_t running = 0;
    while (chunk.p < chunk.end) {
        auto e = std::make_unique<TLumoMidiEvent>();
        e->SetTrack(trackNo);
        uint32_t delta = 0;
        uint8_t b = 0;
        const VarLenResult got = chunk.VarLen(delta);
        // A time the track cannot hold is refused, never wrapped.
        if (got == VarLenResult::TooLarge || (got == VarLenResult::Ok && int64_t{FMidiTrack->TrackTime()} + delta > INT32_MAX))
            throw std::runtime_error("Invalid midi file: a time beyond 2147483647 ticks!");
        if (got != VarLenResult::Ok || !chunk.Peek(b)) break;
        // The test above keeps the track time plus this delta within 2147483647, so AddTicks in
        // PutEvent cannot overflow here.
        e->SetDeltaTime(static_cast<int32_t>(delta));
        uint8_t status = running;
        // A byte below 80 is already data of a message that reuses the last status, so it is only
        // peeked at and left for the reads below. In 90 3C 40 00 3E 40 the second event starts at
        // 3E and is again a note-on.
        if (b >= 0x80) {
            status = b;
            chunk.p++;
            if (b < 0xF0) running = b;
        }
        e->SetEvent(status);
        bool complete = true;
        uint8_t d1 = 0, d2 = 0;
        if (status == 0xFF) {
            uint32_t n = 0;
            std::string letter;
            // The order of the three reads is the order in the file: type, length, data. The first
            // failure stops the rest.
            complete = chunk.Byte(d1) && chunk.VarLen(n) == VarLenResult::Ok && chunk.Bytes(n, letter);
            e->SetData1(d1);
            e->SetLetter(letter);
        } else if (status >= 0x80 && status <= 0x9F) {
            complete = chunk.Byte(d1) && chunk.Byte(d2);
            e->SetData1(d1);
            e->SetData2(d2);
            if (complete) {
                // Note-offs count for the range as well, since this branch takes both 8x and 9x.
                FLowNote = std::min(FLowNote, d1);
                FHighNote = std::max(FHighNote, d1);
            }
        } else if ((status >= 0xA0 && status <= 0xBF) || (status >= 0xE0 && status <= 0xEF)) {
            complete = chunk.Byte(d1) && chunk.Byte(d2);
            e->SetData1(d1);
            e->SetData2(d2);
        } else if (status >= 0xC0 && status <= 0xDF) {
            complete = chunk.Byte(d1);
            e->SetData1(d1);
        } else if (status == 0xF0 || status == 0xF7) {
            // The message bytes after the length, kept so that writing gives them back.
            uint32_t n = 0;
            std::string data;
            complete = chunk.VarLen(n) == VarLenResult::Ok && chunk.Bytes(n, data);
            e->SetLetter(data);
        }
        // An event cut off by the end of the chunk is dropped and ends this track; the events
        // before it stay.
        if (!complete) break;
        FMidiTrack->PutEvent(std::move(e));
    }
}

}  // namespace lumo
