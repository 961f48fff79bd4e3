// The DSP RAM map: every DSP RAM word the host reads or writes, by name.
//
// The words in the namespace itself belong to the DSP's ROM data pump and to
// the overlays that the host loads (fax, answering machine, speakerphone,
// V.8bis); an overlay's words are valid only while it is loaded. The 56K and
// V.90 phase images reuse the top of DSP RAM differently, so their words are
// in `dsp_ram::k56` and `dsp_ram::v90`.
#pragma once

#include <cstdint>

namespace modem::dsp_ram {

using Word = std::uint16_t;

// ------------------------------------------------------------ configuration

inline constexpr Word TEST_RESULT = 0;     // factory RAM test: 0 passed
inline constexpr Word MODE_OPTIONS_1 = 1;  // modulation option words of a call
inline constexpr Word MODE_OPTIONS_2 = 2;
inline constexpr Word TX_LEVEL = 3;       // transmit level
inline constexpr Word RATE_SELECT = 12;   // V.17 fax rate; 15 runs a PCM image's start-up
inline constexpr Word SPEAKER_VOLUME = 13;    // speaker volume (0x90 while tone dialling on data/fax-only boards)
inline constexpr Word RX_THRESHOLD = 55;  // receive energy threshold
inline constexpr Word MODULATION_REQUEST = 56;
inline constexpr Word MODE_BITS = 57;
inline constexpr Word STATUS = 58;      // 0x01 busy, 0x08 data mode, 0x10 digit running, 0x20 ring, 0x1000 tone
inline constexpr Word MODULATION = 59;  // the modulation reached
inline constexpr Word RX_FILTER = 60;   // receive filter selection
inline constexpr Word RX_OPTIONS = 61;
inline constexpr Word TX_FILTER = 71;      // transmit filter selection
inline constexpr Word TRAIN_TIMEOUT = 72;  // ms
inline constexpr Word ROM_CHECKSUM = 73;
inline constexpr Word DSP_VERSION = 239;  // the version word, read while not in V.34

// ------------------------------------------------------------ tones

inline constexpr Word TONE1_COS = 5;  // first tone: 16384 x (cos, sin) of its angle
inline constexpr Word TONE1_SIN = 6;
inline constexpr Word TONE2_COS = 7;  // second tone (the DTMF column)
inline constexpr Word TONE2_SIN = 8;
inline constexpr Word TONE1_LEVEL = 17;
inline constexpr Word TONE2_LEVEL = 18;
inline constexpr Word DTMF_LEVEL_1 = 20;    // speakerphone DTMF generator levels
inline constexpr Word DTMF_LEVEL_2 = 21;
inline constexpr Word TONE_ON_MS = 23;
inline constexpr Word TONE_OFF_MS = 24;
inline constexpr Word PULSE_MAKE_MS = 25;
inline constexpr Word PULSE_BREAK_MS = 26;
inline constexpr Word PULSE_CONTROL = 27;
inline constexpr Word DTMF_ENABLE = 143;
inline constexpr Word DTMF_MASK = 150;
inline constexpr Word DTMF_COUNT_LOW = 153;
inline constexpr Word DTMF_COUNT_HIGH = 154;
inline constexpr Word DTMF_GENERATOR_FIRST = 2042;  // 2042-2047: speakerphone generator words, 0x2D41 for DTMF
inline constexpr Word DTMF_GENERATOR_LAST = 2047;
inline constexpr Word DTMF_COLUMN_LEVEL = 41;  // 41-44: level of DTMF columns 1-4
inline constexpr Word DTMF_ROW_LEVEL = 45;     // 45-48: level of DTMF rows 1-4

// ------------------------------------------------------------ tone detectors

// Detector coefficients, ten words from 28.
inline constexpr Word DETECTOR_COEF = 28;
inline constexpr Word DETECTOR_COEF_1 = 29;
inline constexpr Word DETECTOR_COEF_2 = 30;
inline constexpr Word DETECTOR_COEF_3 = 31;
inline constexpr Word DETECTOR_COEF_4 = 32;
inline constexpr Word DETECTOR_COEF_5 = 33;
inline constexpr Word DETECTOR_COEF_6 = 34;
inline constexpr Word DETECTOR_COEF_7 = 35;
inline constexpr Word DETECTOR_COEF_8 = 36;
inline constexpr Word DETECTOR_COEF_9 = 37;
inline constexpr Word DETECTOR_MIN_ON = 16;  // speakerphone detector timing
inline constexpr Word DETECTOR_MIN_OFF = 145;
inline constexpr Word DETECTOR_GAIN = 149;
inline constexpr Word DETECTOR_OUT = 38;     // detector set in use
inline constexpr Word LINE_ENERGY = 39;      // not 0 while there is energy on the line
inline constexpr Word DETECTOR_RESULT = 40;  // answer tone 0x3F0, bong 0x03 and 0x0C
inline constexpr Word BAND_LEVEL = 49;       // tone level in the detector band
inline constexpr Word CARRIER = 142;         // bit 1: carrier present
inline constexpr Word FAX_ENERGY_REF = 94;
inline constexpr Word FAX_DROPOUT_CONTROL = 170;
inline constexpr Word FAX_DROPOUT = 429;  // 1 while the DSP sees a dropout
inline constexpr Word FAX_ENERGY = 542;
inline constexpr Word WIDE_ENERGY = 0x354;
inline constexpr Word CP_THRESHOLD_ON = 0x760;  // call-progress band thresholds
inline constexpr Word CP_THRESHOLD_OFF = 0x761;
inline constexpr Word CP_BAND_FILTER = 0x764;  // 16 or 32 filter words
inline constexpr Word CP_BAND_ENERGY = 0x794;
inline constexpr Word CP_BAND2_ENERGY = 0x796;
inline constexpr Word TONE_FILTER_COEF = 4032;
inline constexpr Word TONE_FILTER_COEF_1 = 4033;
inline constexpr Word TONE_FILTER_LEVEL = 0xFD8;

// ------------------------------------------------------------ ring and line

inline constexpr Word RING_ON = 64;  // ring detector cadence, country values
inline constexpr Word RING_OFF = 65;
inline constexpr Word RING_CYCLES = 67;
inline constexpr Word LINE_DC_OFFSET = 0x1AA1;  // line-current offset (x_dsp_vorn3 = 4)
inline constexpr Word LINE_CURRENT = 0x1AA3;
inline constexpr Word LINE_HOOK_CONTROL = 0x1AA9;
inline constexpr Word LINE_TEST_1 = 0x1B29;  // factory line tests
inline constexpr Word LINE_TEST_2 = 0x1B2A;
inline constexpr Word CAR_DETECT = 0x1F6B;
inline constexpr Word CODEC_SETUP_1 = 0x1FE0;  // codec set-up words of the board
inline constexpr Word CODEC_SETUP_2 = 0x1FE1;
inline constexpr Word POWER_CONTROL = 0x1FE8;
inline constexpr Word PME_CONTROL = 0x1FF0;

// ------------------------------------------------------------ data calls

inline constexpr Word DATA_READY = 70;  // bit 0x8000: data ready
inline constexpr Word RX_LEVEL = 74;
inline constexpr Word NOISE = 76;
inline constexpr Word ROUND_TRIP_DELAY = 84;
inline constexpr Word NEAR_ECHO = 85;
inline constexpr Word FAR_ECHO = 86;
inline constexpr Word REMOTE_POWER = 96;
inline constexpr Word V32_RX_RATES = 53;        // V.32bis rates offered
inline constexpr Word RATES = 54;               // rates of the connection
inline constexpr Word STARTUP_STATE = 0x80;     // the DSP's start-up state pointer
inline constexpr Word STARTUP_STATE_RX = 0xCF;  // its receive state pointer
inline constexpr Word HDLC_CRC_PATCH = 0xEBA;
inline constexpr Word HDLC_CRC_ENTRY = 0x311;
inline constexpr Word PCI_RESET_PATCH = 0x0E50;
inline constexpr Word RAM_CHECK_PATCH = 0x535;
inline constexpr Word V8_PATCH = 0xED1;
inline constexpr Word V8_PATCH_STATE = 0xED2;
inline constexpr Word CID_V23_TABLE = 0xECA;  // the V.23 caller-ID records
inline constexpr Word ENTRY = 0xF20;          // entry point the DSP runs when idle
inline constexpr Word V32_RETRAIN = 0xA60;
inline constexpr Word V34_WATCH = 0xDC;
inline constexpr Word V34_STEP = 0x7F;
inline constexpr Word V34_SYMBOL_OPTIONS = 0x801;
inline constexpr Word V34_STARTUP_FLAGS = 0x802;
inline constexpr Word V34_TRAIN_STEPS = 0x803;  // bits 0-2 and 3-5
inline constexpr Word V34_TX_SYMBOL = 0x80A;  // 2058, symbol-rate index
inline constexpr Word V34_RX_SYMBOL = 0x80B;  // 2059
inline constexpr Word V34_RATE_CODE = 0x80C;
inline constexpr Word V34_RATE_MASK = 0x80D;
inline constexpr Word V34_RATE_MASK_2 = 0x80E;
inline constexpr Word V34_RATE_SET = 0x817;  // the V.34 rates of the connection
inline constexpr Word V34_OPTION = 0x821;
inline constexpr Word V8_OPTIONS = 0x822;
inline constexpr Word V34_SYMBOL_RATE = 0x823;
inline constexpr Word V34_POWER = 0x825;
inline constexpr Word V34_AUX = 0x827;
inline constexpr Word V34_TAPS = 158;  // five pre-emphasis taps from 158
inline constexpr Word V34_CM_STATE = 0x829;
// The option block of a data call, cleared before the options are written.
inline constexpr Word OPTION_BLOCK_FIRST = 0x800;
inline constexpr Word OPTION_BLOCK_LAST = 0x827;
// The V.8 CM and JM octets the DSP keeps, one a word.
inline constexpr Word V8_FIRST_RANGE_FIRST = 0x96B;
inline constexpr Word V8_FIRST_RANGE_LAST = 0x97A;
inline constexpr Word V8_SECOND_RANGE_FIRST = 0x981;
inline constexpr Word V8_SECOND_RANGE_LAST = 0x995;
inline constexpr Word V34_CM_WATCH = 0x97E;
inline constexpr Word V34_PROBE_1 = 0x97F;
inline constexpr Word V34_PROBE_2 = 0x980;
inline constexpr Word V34_PROBE_3 = 0x999;
inline constexpr Word V34_SAMPLE_LOW = 0x9D0;
inline constexpr Word V34_SAMPLE_HIGH = 0x9D2;
inline constexpr Word V34_TRAIN_OPTIONS = 0xCC1;
inline constexpr Word V8_CM_FIRST = 2433;
inline constexpr Word V8_CM_LAST = 2453;

// ------------------------------------------------------------ voice, answering machine, speakerphone

inline constexpr Word VOICE_CONTROL = 0x85;
inline constexpr Word VOICE_MODE = 0x86;  // bit 0x20: voice tone detection
inline constexpr Word SPEAKER_MUTE = 0x97;
inline constexpr Word TAD_TX_CONTROL = 0xE0;
inline constexpr Word TAD_TX_COUNT = 0xE1;
inline constexpr Word TAD_RX_CONTROL = 0xE4;
inline constexpr Word TAD_RX_MASK = 0xE5;
inline constexpr Word TAD_RX_COUNT = 0xE7;
inline constexpr Word SPK_ECHO_LIMIT = 0x71E;
inline constexpr Word SPK_ECHO_SHIFT = 0x723;
inline constexpr Word ECHO_TAIL = 0x724;
inline constexpr Word ECHO_STEP = 0x725;
inline constexpr Word SPK_ATTACK = 0x747;
inline constexpr Word SPK_FRAME = 0x800;
inline constexpr Word SPK_HANGOVER = 0x86C;
inline constexpr Word SPK_SUPPRESSION = 0x86E;
inline constexpr Word SPK_STATUS = 0x871;  // bit 0x4000: the echo canceller has converged
inline constexpr Word TAD_RECORD = 0x872;
inline constexpr Word SPK_SWITCH = 0x87B;
inline constexpr Word TAD_LEVEL = 0x87C;
inline constexpr Word TAD_CONTROL = 0x87E;
inline constexpr Word SPK_VOLUME_INDEX = 0x87F;
inline constexpr Word HANDSET_CONTROL = 0x880;
inline constexpr Word SPK_VOLUME = 0x881;
inline constexpr Word TAD_CODEC = 0x884;
inline constexpr Word TAD_SPEAKER_GAIN = 0x88E;         // playing (control 0x40, 0x50, 0xE0)
inline constexpr Word TAD_DUPLEX_SPEAKER_GAIN = 0x88F;  // playing while recording (control 0xF0)
inline constexpr Word MIC_PATH = 0x885;
inline constexpr Word DIAL_GAIN = 0x886;
inline constexpr Word SPEAKER_GAIN = 0x887;
inline constexpr Word VOICE_LEVEL = 0x88D;
inline constexpr Word SPK_ECHO_LEVEL = 0x8C1;
inline constexpr Word SPK_HOLD = 0x8DA;
inline constexpr Word SPK_NOISE_FLOOR = 0x8E6;
inline constexpr Word ECHO_TAPS = 0x1AD7;

// ------------------------------------------------------------ V.8bis overlay

inline constexpr Word V8BIS_RX_STATE = 194;
inline constexpr Word V8BIS_TX_STATE = 0x8AD;
inline constexpr Word V8BIS_FILTER = 3044;  // the V.8bis detector filter words
inline constexpr Word V8BIS_FRAME_LENGTH = 2976;
inline constexpr Word V8BIS_RX_ENABLE = 3140;
inline constexpr Word V8BIS_RX_READY = 3141;
inline constexpr Word V8BIS_ENERGY = 2977;             // 2977, 2979, 2981: tone energies, total
inline constexpr Word V8BIS_ENERGY_RESPONDING = 2983;  // 2983, 2985, 2987: the same for responding tones
inline constexpr Word V8BIS_AREA_LAST = 3143;          // the overlay's words from V8BIS_FRAME_LENGTH
// Words the V.8bis engines clear: under the computer's control ...
inline constexpr Word V8BIS_DTE_CLEAR_1_FIRST = 1515;
inline constexpr Word V8BIS_DTE_CLEAR_1_LAST = 1520;
inline constexpr Word V8BIS_DTE_CLEAR_2_FIRST = 2088;
inline constexpr Word V8BIS_DTE_CLEAR_2_LAST = 2093;
// ... and before the modem's own exchange, with the overlay's area.
inline constexpr Word V8BIS_CLEAR_1_FIRST = 2304;
inline constexpr Word V8BIS_CLEAR_1_LAST = 2654;
inline constexpr Word V8BIS_CLEAR_2_FIRST = 136;
inline constexpr Word V8BIS_CLEAR_2_LAST = 684;
inline constexpr Word V8BIS_CLEAR_3_FIRST = 861;
inline constexpr Word V8BIS_CLEAR_3_LAST = 1254;
inline constexpr Word V8BIS_CLEAR_4_FIRST = 1585;
inline constexpr Word V8BIS_CLEAR_4_LAST = 1840;

// ------------------------------------------------------------ the 56K and V.90 phase images

inline constexpr Word PCM_RBS = 935;       // 935-940 robbed-bit type per frame position
inline constexpr Word PCM_NOISE = 1282;    // noise the DSP measured
inline constexpr Word PCM_TX_RATE = 2099;  // upstream rate index
inline constexpr Word PCM_OPTIONS = 8175;
inline constexpr Word PCM_ENABLE = 8176;  // 0 runs the V.34 start-up (PME_CONTROL outside these images)
inline constexpr Word PCM_CHOSEN = 8177;  // the PCM modulation chosen

namespace k56 {
inline constexpr Word AREA_FIRST = 5120;     // the images' area, cleared before the core is loaded
inline constexpr Word AREA_LAST = 10239;
inline constexpr Word V34_FALLBACK = 131;
inline constexpr Word RATE = 2100;        // downstream rate index
inline constexpr Word RX_QUALITY = 2101;  // 0x04 poor reception
inline constexpr Word HYBRID = 6839;
inline constexpr Word PHASE_ENTRY = 8169;
inline constexpr Word RETRAIN = 8178;
inline constexpr Word RATE_WORD = 8179;
inline constexpr Word RATE_MASK = 8180;
inline constexpr Word RATE_MASK_2 = 8181;
inline constexpr Word RATE_LIMIT = 8182;
inline constexpr Word PAD = 8183;  // bits 0-2 pad code
inline constexpr Word LAW = 8184;
inline constexpr Word ERROR = 8185;
inline constexpr Word TRAIN_LEVEL = 8186;
inline constexpr Word HANDSHAKE = 8187;  // DSP: 0x04 phase 4 ready, 0x10 data mode ready; host: 0x20 tables loaded
inline constexpr Word DATA_CONTROL = 8477;
}  // namespace k56

namespace v90 {
inline constexpr Word AREA_FIRST = 5120;  // cleared before a full load on the earlier DSPs
inline constexpr Word AREA_LAST = 10239;
inline constexpr Word STARTUP_RESULT = 308;
inline constexpr Word REMOTE_RETRAIN = 599;
inline constexpr Word NO_V90 = 2088;
inline constexpr Word TAPS = 6871;  // 21 phase 3 taps
inline constexpr Word TAPS_CONTROL = 7155;
inline constexpr Word STARTUP_1 = 8178;
inline constexpr Word STARTUP_2 = 8179;
inline constexpr Word STARTUP_3 = 8180;
inline constexpr Word GAIN_FLAG = 8183;
inline constexpr Word RATE_LIMIT = 8184;
inline constexpr Word MIN_DIST = 8377;
inline constexpr Word LAW = 8471;
inline constexpr Word RENEGOTIATE = 8516;
inline constexpr Word GAIN = 8518;
inline constexpr Word CPT_SLICER_5 = 9156;
inline constexpr Word CPT_SLICER_0 = 9166;
inline constexpr Word CONSTELLATION = 9216;
inline constexpr Word CONSTELLATION_2 = 9217;
inline constexpr Word HEADER = 9218;
inline constexpr Word MASKS_1 = 9225;
inline constexpr Word MASKS_2 = 9273;
inline constexpr Word LEARNED = 9360;  // also the CP slicer table of position 5
inline constexpr Word CP_SLICER_0 = 9460;
inline constexpr Word TRAIN_REQUEST = 10179;  // 0x5678: the DSP asks for the training tables
inline constexpr Word HANDSHAKE = 10224;
inline constexpr Word POWER_INDEX = 10226;
inline constexpr Word SEARCH_LEARNED = 10227;
inline constexpr Word M = 10229;
inline constexpr Word DRN = 10235;
inline constexpr Word SR = 10236;
}  // namespace v90

}  // namespace modem::dsp_ram
