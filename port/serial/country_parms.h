// The country-parameter overrides the controller queued for the registry
// writer (eeprom_image.h keeps them with the image).
#pragma once

#include "port/serial/eeprom_image.h"
