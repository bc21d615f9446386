// Which users saw the onboarding on this computer: "mirekoda-onboarding" {seen: id -> version}.
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export const ONBOARDING_VERSION = 1;

export interface OnboardingState {
  seen: Record<string, number>;
  markSeen: (userId: string) => void;
}

export const useOnboarding = create<OnboardingState>()(
  persist(
    (set) => ({
      seen: {},
      markSeen: (userId) => set((s) => ({ seen: { ...s.seen, [userId]: ONBOARDING_VERSION } })),
    }),
    { name: 'mirekoda-onboarding', version: 1, storage: createJSONStorage(() => localStorage) },
  ),
);

/** True when the onboarding should show for the user. */
export function needsOnboarding(seen: Record<string, number>, userId: string | null): boolean {
  if (userId === null) return false;
  const version = seen[userId];
  return !(typeof version === 'number' && version >= ONBOARDING_VERSION);
}
