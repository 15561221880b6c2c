// The namespace table of the service, generated with the contract.
#include "soapH.h"
#include "Device.nsmap"
