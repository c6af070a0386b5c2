// The two rules every protocol lookup of the libraries follows: what a lookup's answer counts as, and
// where the image runs, as SMM Base2 tells it.
#pragma once
#include "Protocols.h"

// How a lookup of SMM Base2 must answer before InSmm is asked.
enum SMM_BASE2_LOOKUP_RULE {
  SmmBase2AnyNonError,   // any status without the error bit
  SmmBase2ExactSuccess,  // EFI_SUCCESS only: a warning counts as not found
};

// The lookup's status with the rule applied: a lookup that answers without the error bit but gives
// no interface has found nothing (EFI_NOT_FOUND); every other answer stays as it was.
EFI_STATUS EFIAPI LookupStatus (EFI_STATUS Status, const void *Interface);

// Locates SMM Base2 through gBS and, when the lookup passes Rule, asks its InSmm. TRUE only when
// InSmm answers TRUE without an error. *SmmBase2 receives the protocol that was asked, else null.
BOOLEAN EFIAPI LocateSmmBase2AndAskInSmm (SMM_BASE2_LOOKUP_RULE Rule, EFI_SMM_BASE2_PROTOCOL **SmmBase2);
