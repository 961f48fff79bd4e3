// Resource discovery of tarnnt on NT 4.0.
#include "port/nt4/resources.h"

OurPortConfig OurPort{};
USHORT DudadAddress = 0;
UCHAR AttachedToError = 0;
UCHAR QvSerialFoundPort = 0;
UCHAR PCI_Ostrin = 0;

void DudadResourcesReset() {
    OurPort = OurPortConfig{};
    DudadAddress = 0;
    AttachedToError = 0;
    QvSerialFoundPort = 0;
    PCI_Ostrin = 0;
}

BOOLEAN DudadGetResources(PUNICODE_STRING, ULONG) { return FALSE; }
