// The four thin layers that bring the card up, over the adapter record:
// NIS (open, resume, unload), NIC (load, open, resume, close, unload,
// defaults), BCS (load, set-up, resources, validation) and Adapter (find and
// accept the card, program it, route its interrupt, unload). The adapter
// context the outer layers take is the adapter record itself.
#pragma once

#include "enabler/records.h"
#include "enabler/status.h"

namespace kelmen {

// Defaults of the record: interrupt 11, I/O base 0xF500, memory window
// 0x55B84000, both option words all ones, socket options 0x261E.
void InitMdmDefaults(AdapterRecord* adapter);
void NICSetDefaults(AdapterRecord* adapter);
void BCSSetDefaults(AdapterRecord* adapter);
void AdapterSetDefaults(AdapterRecord* adapter);

CbmStatus NICLoad(AdapterRecord* adapter, PVOID context);
CbmStatus NISOpen(PVOID context);
CbmStatus NISResume(PVOID context);
CbmStatus NISUnload(PVOID context);
void CbmUnitialize(PVOID context);

CbmStatus NICOpen(AdapterRecord* adapter);
CbmStatus NICResume(AdapterRecord* adapter);
CbmStatus NICClose(AdapterRecord* adapter);
CbmStatus NICUnload(AdapterRecord* adapter);
CbmStatus NICSetup(AdapterRecord* adapter);

CbmStatus BCSLoad(AdapterRecord* adapter, PVOID context);
CbmStatus BCSUnload(AdapterRecord* adapter);
CbmStatus BCSGetResources(AdapterRecord* adapter);
CbmStatus BCSValidateResources(AdapterRecord* adapter);
CbmStatus BCSSetup(AdapterRecord* adapter);
CbmStatus BCSResume(AdapterRecord* adapter);
CbmStatus GetMemoryWindow(AdapterRecord* adapter);

CbmStatus AdapterLoad(AdapterRecord* adapter);
BOOLEAN AdapterEnabled(AdapterRecord* adapter);
BOOLEAN AdapterAccept(AdapterRecord* adapter);
CbmStatus AdapterOpen(AdapterRecord* adapter);
CbmStatus AdapterReset(AdapterRecord* adapter);
CbmStatus AdapterFirstIRQ(AdapterRecord* adapter);
CbmStatus AdapterNextIRQ(AdapterRecord* adapter);
CbmStatus AdapterGetIRQInfo(AdapterRecord* adapter);
CbmStatus AdapterUnload(AdapterRecord* adapter);

// Stubs of the framework: they answer 0 and do nothing else.
CbmStatus NICPowerDown(AdapterRecord* adapter);
CbmStatus NICReset(AdapterRecord* adapter);
CbmStatus NICSuspend(AdapterRecord* adapter);
CbmStatus NICLoopbackTest(AdapterRecord* adapter);
CbmStatus BCSOpen(AdapterRecord* adapter);
CbmStatus BCSClose(AdapterRecord* adapter);
CbmStatus AdapterSetup(AdapterRecord* adapter);
CbmStatus AdapterResume(AdapterRecord* adapter);
void NICEnableInt(AdapterRecord* adapter);

}  // namespace kelmen
