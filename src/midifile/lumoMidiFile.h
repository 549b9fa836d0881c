// SPDX-License-Identifier: GPL-3.0-or-later
// MIDI tracks and the MIDI file component: writes and reads Standard MIDI Files. Pure C++.
#pragma once

#include "lumoMidiCommon.h"

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

using TModified = std::function<void(bool)>;
using TNotifyEvent = std::function<void(void *Sender)>;
using TEventList = std::vector<std::unique_ptr<TLumoMidiEvent>>;

// One track: events in list order (the writer keeps that order) and a running track time.
class TMyMidiTrack {
public:
    TMyMidiTrack() { FTrackChannels.fill(false); }

    bool Active() const { return FActive; }
    void SetActive(bool v) { FActive = v; }
    bool TrackEnd() const { return FTrackEnd; }
    void SetTrackEnd(bool v) { FTrackEnd = v; }
    int32_t TrackTime() const { return FTrackTime; }
    void SetTrackTime(int32_t v) { FTrackTime = v; }
    const std::string &TrackKeyword() const { return FTrackKeyword; }
    void SetTrackKeyword(const std::string &v) { FTrackKeyword = v; }
    const std::string &TrackCopyright() const { return FTrackCopyright; }
    void SetTrackCopyright(const std::string &v) { FTrackCopyright = v; }
    const std::string &TrackName() const { return FTrackName; }
    void SetTrackName(const std::string &v) { FTrackName = v; }
    const std::string &TrackInstrument() const { return FTrackInstrument; }
    void SetTrackInstrument(const std::string &v) { FTrackInstrument = v; }
    const std::string &TrackLyricText() const { return FTrackLyricText; }
    void SetTrackLyricText(const std::string &v) { FTrackLyricText = v; }
    int32_t TrackIndex() const { return FTrackIndex; }
    void SetTrackIndex(int32_t v) { FTrackIndex = v; }
    TLumoTrackHand TrackHand() const { return FTrackHand; }
    void SetTrackHand(TLumoTrackHand v) { FTrackHand = v; }
    uint32_t TrackColor() const { return FTrackColor; }
    void SetTrackColor(uint32_t v) { FTrackColor = v; }
    const TModified &TrackModified() const { return FTrackModified; }
    void SetTrackModified(TModified v) { FTrackModified = std::move(v); }

    int32_t TrackLength() const;  ///< StartTime of the last event in list order; 0 when empty
    int32_t TrackEventCount() const { return static_cast<int32_t>(FTrackEventList.size()); }

    void PutEvent(std::unique_ptr<TLumoMidiEvent> mEvent);
    void PutEndEvent();
    void PutCopyright();
    // Appends mEvent, then its related event, whose ownership comes as Related.
    int32_t AddEvent(std::unique_ptr<TLumoMidiEvent> mEvent, std::unique_ptr<TLumoMidiEvent> Related = nullptr);
    // Removes mEvent and its related event; with FreeIt false the removed events are handed back.
    TEventList DelEvent(TLumoMidiEvent *mEvent, bool FreeIt);
    TLumoMidiEvent *GetEvent(int32_t Index) const;
    TLumoMidiEvent *GetLastEvent() const;
    bool GetChannels(int32_t Index) const;  ///< Index: channel 0..15
    void CalcOffEvents();
    void UpdateDeltaTime();

    const TEventList &Events() const { return FTrackEventList; }

private:
    void Modified();

    bool FActive = true;
    bool FTrackEnd = false;
    TEventList FTrackEventList;
    std::string FTrackName;
    std::string FTrackKeyword;
    std::string FTrackCopyright;
    TLumoChannels FTrackChannels{};
    std::string FTrackInstrument;
    std::string FTrackLyricText;
    int32_t FTrackTime = 0;
    int32_t FTrackIndex = 0;
    TLumoTrackHand FTrackHand = TLumoTrackHand::thLeft;
    uint32_t FTrackColor = 0xFFFFFF;  ///< red in the low byte
    TModified FTrackModified;
};

enum class TFileType : uint8_t { feMidi = 0, feOve = 1 };

constexpr int32_t kMaxTrackData = 16 * 1024 * 1024;  ///< bytes of event data one track may hold
extern const char *const kCopyrightNotice;           ///< the text PutCopyright puts

// The MIDI file component: header, owned tracks, writing and reading.
class TLumoMidiFile {
public:
    explicit TLumoMidiFile(void *AOwner = nullptr) : FOwner(AOwner) {}

    bool FileReady() const { return FFileReady; }
    const std::string &FileName() const { return FFileName; }
    void SetFileName(const std::string &v);
    TFileType FileType() const { return FFileType; }
    void SetFileType(TFileType v) { FFileType = v; }
    const TLumoMidiHeader &MidiHeader() const { return FMidiHeader; }
    void SetMidiHeader(const TLumoMidiHeader &v) { FMidiHeader = v; }
    int32_t MidiLength() const;  ///< largest TrackLength; -1 without tracks
    int32_t TrackCount() const { return static_cast<int32_t>(FTrackList.size()); }
    void SetOnFileChanged(TNotifyEvent v) { FOnFileChanged = std::move(v); }
    void SetOnFileModified(TModified v) { FOnFileModified = std::move(v); }
    void *Owner() const { return FOwner; }

    void ResetFile();
    void CreateHeader(int32_t APulsesPerQuarter, bool IsNew);
    // AChannel: 0..15 or negative for none; ASpeed: quarter notes per minute or negative for none.
    void CreateTrack(const std::string &ATrackName, int32_t AChannel, int32_t ASpeed,
                     const std::string &AMeter, const std::string &AKey);
    void SetTrack(std::unique_ptr<TMyMidiTrack> Value);
    TMyMidiTrack *GetTrack(int32_t Index) const;
    TMyMidiTrack *CurrentTrack() const { return FMidiTrack; }

    std::vector<uint8_t> Encode();  ///< the bytes WriteFile would save
    void WriteFile();

    void ReadFile();
    void ReadFile(std::istream &Stream);
    void ReadFile(const uint8_t *Data, size_t Size);
    uint8_t GetLowNote() const { return FLowNote; }
    uint8_t GetHighNote() const { return FHighNote; }

private:
    void WriteHeaderChunk(std::vector<uint8_t> &out) const;
    void WriteTrackChunk(std::vector<uint8_t> &out) const;
    void ReadBuffer(const uint8_t *Data, size_t Size);
    void ReadChunks(const uint8_t *Data, size_t Size);
    void ReadTrackEvents(const uint8_t *Begin, const uint8_t *End);

    void *FOwner;
    bool FFileReady = false;
    std::string FFileName;
    TLumoMidiHeader FMidiHeader;
    TMyMidiTrack *FMidiTrack = nullptr;
    std::vector<std::unique_ptr<TMyMidiTrack>> FTrackList;
    TNotifyEvent FOnFileChanged;
    TModified FOnFileModified;
    TFileType FFileType = TFileType::feMidi;
    uint8_t FLowNote = 0;
    uint8_t FHighNote = 0;
};

// Helpers of the writer, exposed for tests.
void WriteVarLen(std::vector<uint8_t> &out, int32_t Value);
std::string MeterToData(const std::string &Meter);
std::string KeyToData(const std::string &Key);
std::string SpeedToTempoData(int32_t Speed);

}  // namespace lumo
