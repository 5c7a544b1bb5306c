// The time budgets of the host side: the 35 s wait for a Datawire response, the 20 s that
// Stop waits for transactions in flight, the ValueLink worker's 50 ms pass, the 250 ms look at
// a record handed to the dial worker and the 1 s pause before a dial retry. The program always
// runs with these values; only tests shorten them, through SetHostTimingForTest.
#pragma once

struct CHostTiming {
  int responseBudgetMs = 35000;
  int stopWaitMs = 20000;
  int passMs = 50;
  int dialPollMs = 250;
  int dialRetryPauseMs = 1000;
};

// The budgets in force; any thread.
CHostTiming GetHostTiming();
// Tests only: replaces the budgets (CHostTiming() restores the program's).
void SetHostTimingForTest(const CHostTiming& timing);
