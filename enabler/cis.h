// The card information structure (CIS): a chain of tuples (code, link = the
// number of body bytes, body) ended by code 0xFF, read through the mapped
// memory window. Selector 0 reads consecutive bytes (the CardBus CIS in the
// card's expansion ROM), selector 1 every other byte (16-bit attribute
// memory).
//
// Every read stays inside the window: a tuple that would reach past its end
// ends the chain as the end tuple does, and a tuple whose body is shorter
// than the fields read from it counts as malformed (-1).
#pragma once

#include "platform/nt/ntkern.h"

namespace kelmen {

struct CisWindow {
    UCHAR* base;    // the mapped window
    ULONG length;   // its length in bytes
};

inline constexpr UCHAR CISTPL_VERS_1 = 0x15;
inline constexpr UCHAR CISTPL_MANFID = 0x20;
inline constexpr UCHAR CISTPL_FUNCE = 0x22;
inline constexpr UCHAR CISTPL_DATE = 0x44;
inline constexpr UCHAR CISTPL_SERIAL_NUMBER = 0x88;
inline constexpr UCHAR CISTPL_NODE_ADDRESS = 0x89;
inline constexpr UCHAR CISTPL_END = 0xFF;

// 1 found (*found = the offset of its code byte in the window), 0 the end of
// the chain, -1 256 tuples passed without a match, -2 a selector above 1.
// Code 0xFF asks for any tuple.
int CISReadTuple(UCHAR selector, const CisWindow& window, ULONG start, UCHAR code, ULONG* found);

// The identity readers answer the search's result, or -1 for a malformed
// tuple; 1 when the fields were stored.
int CISReadManfIDRev(UCHAR selector, const CisWindow& window, ULONG start, USHORT* manufacturer_id, USHORT* card_id);
int CISReadBrevonType(UCHAR selector, const CisWindow& window, ULONG start, USHORT* maker_type);
// The third version-1 string, at most 15 characters and a zero.
int CISReadBrevonModel(UCHAR selector, const CisWindow& window, ULONG start, UCHAR model[16]);
int CISReadSerialNumber(UCHAR selector, const CisWindow& window, ULONG start, UCHAR serial[4]);
int CISReadNodeAddress(UCHAR selector, const CisWindow& window, ULONG start, UCHAR node[6]);
// date: day, month, year from 1980; time: seconds, minutes, hours.
int CISReadManfDate(UCHAR selector, const CisWindow& window, ULONG start, UCHAR date[3], UCHAR time[3]);

}  // namespace kelmen
