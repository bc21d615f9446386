// Who is signed in and how the last session check went. Not persisted.
import { create } from 'zustand';
import type { CommandError } from '../../shared/command';

export interface UserProfile {
  id: number | string;
  email?: string;
  role?: string;
  is_confirmed?: boolean;
  did_accept_terms_of_use?: boolean;
  creation_date?: string;
  full_name?: string;
  [key: string]: unknown;
}

export type ConnectivityStatus =
  | 'checking'
  | 'online'
  | 'unauthenticated'
  | 'offline-with-tokens'
  | 'error-with-tokens';

export interface SessionState {
  user: UserProfile | null;
  isLoading: boolean;
  connectivityStatus: ConnectivityStatus;
  /** The last status other than "checking": the screen keeps it while a retry runs. */
  settledStatus: ConnectivityStatus;
  retryAttemptIdx: number;
  nextRetryAt: number | null;
  lastError: CommandError | null;
  sessionExpired: boolean;
  setUser: (user: UserProfile | null) => void;
  setStatus: (status: ConnectivityStatus) => void;
  patch: (patch: Partial<Omit<SessionState, 'setUser' | 'setStatus' | 'patch' | 'reset'>>) => void;
  reset: () => void;
}

export const useSession = create<SessionState>()((set) => ({
  user: null,
  isLoading: true,
  connectivityStatus: 'checking',
  settledStatus: 'checking',
  retryAttemptIdx: 0,
  nextRetryAt: null,
  lastError: null,
  sessionExpired: false,
  setUser: (user) => set({ user }),
  setStatus: (status) =>
    set(status === 'checking' ? { connectivityStatus: status } : { connectivityStatus: status, settledStatus: status }),
  patch: (patch) => set(patch),
  reset: () =>
    set({
      user: null,
      isLoading: false,
      connectivityStatus: 'unauthenticated',
      settledStatus: 'unauthenticated',
      retryAttemptIdx: 0,
      nextRetryAt: null,
      lastError: null,
      sessionExpired: false,
    }),
}));

/** The user's id as the page keys per-user data with it. */
export function userKey(user: UserProfile | null): string | null {
  return user ? String(user.id) : null;
}
