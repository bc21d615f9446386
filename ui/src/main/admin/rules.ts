// The workspace administration view's rules: who may manage and remove whom, the rows of the
// members list and their order, the search, the e-mail and name rules, seat quotas, usage and
// the plan line.
import { isSameUser, wholeNumber } from '../stores/workspace';

// ---- Records as the view reads them ----

export interface Member {
  user_id: number;
  full_name?: string | null;
  email?: string | null;
  role?: string | null;
  is_active?: boolean | null;
  created_at?: string | null;
}

export interface Seat {
  seat_id: number;
  user_id?: number | null;
  used_minutes?: number | null;
}

export interface OutgoingInvitation {
  email: string;
  status?: string | null;
  created_at?: string | null;
}

export interface Usage {
  seconds?: number | null;
  files_count?: number | null;
}

export interface PlanLike {
  code?: string | null;
  name?: string | null;
  price_rub?: number | null;
  is_public?: boolean | null;
  is_custom?: boolean | null;
  entitlements?: { quota_minutes?: number | null; monthly_quota_minutes?: number | null } | null;
}

export interface SubscriptionLike {
  plan_code?: string | null;
  granted?: boolean | null;
  granted_until?: string | null;
  period_end?: string | null;
  seats?: number | null;
  plan?: PlanLike | null;
  quota?: { limit_minutes?: number | null } | null;
}

export interface SubscriptionStateLike {
  subscription?: SubscriptionLike | null;
}

export interface WorkspaceLike {
  guid: string;
  owner?: { id?: unknown } | null;
  policy?: { change_organization_info?: boolean | null } | null;
}

// ---- Who is who ----

/** The workspace's owner id names the user only when it is a whole number, not negative, and equal. */
export const ownerIs = isSameUser;

/** The owner, or a holder of the policy `change_organization_info`. */
export function mayManage(org: WorkspaceLike, userId: unknown): boolean {
  return ownerIs(org.owner?.id, userId) || org.policy?.change_organization_info === true;
}

export const ROLE_ORDER = ['owner', 'admin', 'editor'] as const;

/** owner 0, admin 1, editor 2, any other role 3. */
export function roleRank(role: string | null | undefined): number {
  const at = (ROLE_ORDER as readonly string[]).indexOf(role ?? '');
  return at < 0 ? ROLE_ORDER.length : at;
}

/** The name shown for a member: the full name, else the e-mail. */
export function memberName(member: Pick<Member, 'full_name' | 'email'>): string {
  const name = (member.full_name ?? '').trim();
  return name !== '' ? name : (member.email ?? '').trim();
}

// ---- Rows ----

export interface PersonRow {
  kind: 'person';
  key: string;
  member: Member;
  status: 'active' | 'invited';
  /** The member's seat (active members only, with a seat list). */
  seat: Seat | null;
  owner: boolean;
  invitation: OutgoingInvitation | null;
}

export interface FreeSeatRow {
  kind: 'free-seat';
  key: string;
  seat: Seat;
}

export type Row = PersonRow | FreeSeatRow;

const emailKey = (email: string | null | undefined) => (email ?? '').trim().toLowerCase();

/** The words of a search: split at white space, lower-cased. */
export function searchWords(query: string): string[] {
  return query.toLowerCase().split(/\s+/u).filter((w) => w !== '');
}

/** Every word occurs in the member's full name and e-mail taken together. */
export function matchesSearch(member: Pick<Member, 'full_name' | 'email'>, words: readonly string[]): boolean {
  const text = `${member.full_name ?? ''}\n${member.email ?? ''}`.toLowerCase();
  return words.every((w) => text.includes(w));
}

function timeOf(text: string | null | undefined): number {
  const ms = text ? Date.parse(text) : NaN;
  return Number.isNaN(ms) ? -Infinity : ms;
}

export interface RowsInput {
  members: readonly Member[];
  invitations?: readonly OutgoingInvitation[] | null;
  /** The seat list; null when there is none (no subscription, or its read failed). */
  seats?: readonly Seat[] | null;
  ownerId?: unknown;
  query?: string;
}

/**
 * The members list: members (active first, the owner first, then by role, then by name as Russian sorts it), then the
 * outgoing invitations to addresses that are no member's (newest first), then, without a search
 * and with a seat list, one row per free seat.
 */
export function buildRows({ members, invitations, seats, ownerId, query = '' }: RowsInput): Row[] {
  const words = searchWords(query);
  const memberEmails = new Set(members.map((m) => emailKey(m.email)).filter((e) => e !== ''));
  const seatOf = (userId: number) => seats?.find((s) => s.user_id != null && s.user_id === userId) ?? null;
  const invitationTo = (email: string | null | undefined) => {
    const key = emailKey(email);
    return key === '' ? null : (invitations?.find((i) => emailKey(i.email) === key) ?? null);
  };

  const people: PersonRow[] = members.map((m) => {
    const active = m.is_active !== false;
    return {
      kind: 'person',
      key: `u:${m.user_id}`,
      member: m,
      status: active ? 'active' : 'invited',
      seat: active ? seatOf(m.user_id) : null,
      owner: ownerIs(ownerId, m.user_id) || m.role === 'owner',
      invitation: active ? null : invitationTo(m.email),
    };
  });
  const name = (r: PersonRow) => memberName(r.member).toLowerCase();
  people.sort(
    (a, b) =>
      Number(a.status !== 'active') - Number(b.status !== 'active') ||
      Number(!a.owner) - Number(!b.owner) ||
      roleRank(a.owner ? 'owner' : a.member.role) - roleRank(b.owner ? 'owner' : b.member.role) ||
      name(a).localeCompare(name(b), 'ru'),
  );

  const seen = new Set<string>();
  const invited: PersonRow[] = [...(invitations ?? [])]
    .filter((i) => {
      const key = emailKey(i.email);
      if (key === '' || memberEmails.has(key) || seen.has(key)) return false;
      seen.add(key);
      return true;
    })
    .sort((a, b) => timeOf(b.created_at) - timeOf(a.created_at))
    .map((i, at) => ({
      kind: 'person',
      key: `inv:${i.email}`,
      member: { user_id: -(at + 1), full_name: '', email: i.email, role: 'editor', is_active: false, created_at: i.created_at ?? null },
      status: 'invited',
      seat: null,
      owner: false,
      invitation: i,
    }));

  const shown = [...people, ...invited].filter((r) => matchesSearch(r.member, words));
  if (words.length > 0 || !seats) return shown;
  const free: FreeSeatRow[] = seats.filter((s) => s.user_id == null).map((s) => ({ kind: 'free-seat', key: `seat:${s.seat_id}`, seat: s }));
  return [...shown, ...free];
}

// ---- Seats and quotas ----

export interface SeatFigures {
  /** Seats held by a member. */
  taken: number;
  total: number;
  free: number;
  /** Active members without a seat. */
  withoutSeat: number;
}

export function seatFigures(seats: readonly Seat[], members: readonly Member[]): SeatFigures {
  const held = new Set(seats.filter((s) => s.user_id != null).map((s) => s.user_id));
  return {
    taken: seats.filter((s) => s.user_id != null).length,
    total: seats.length,
    free: seats.filter((s) => s.user_id == null).length,
    withoutSeat: members.filter((m) => m.is_active !== false && !held.has(m.user_id)).length,
  };
}

export type SeatQuota = { kind: 'unlimited' } | { kind: 'left'; left: number; limit: number; low: boolean; share: number };

/** What a seat has left of the monthly quota `limit` (null: no limit); low below 10 %. */
export function seatQuota(seat: Pick<Seat, 'used_minutes'>, limit: number | null): SeatQuota {
  if (limit === null) return { kind: 'unlimited' };
  const used = typeof seat.used_minutes === 'number' && Number.isFinite(seat.used_minutes) ? seat.used_minutes : 0;
  const left = Math.max(0, limit - used);
  const share = limit > 0 ? Math.min(1, left / limit) : 0;
  return { kind: 'left', left, limit, low: share < 0.1, share };
}

// ---- The plan ----

function findPlan(sub: SubscriptionLike, plans: readonly PlanLike[] | null | undefined): PlanLike | null {
  const code = sub.plan_code ?? sub.plan?.code ?? null;
  return (code ? plans?.find((p) => p.code === code) : undefined) ?? sub.plan ?? null;
}

/**
 * A seat's monthly quota in minutes: the plan's `quota_minutes`, else `monthly_quota_minutes`;
 * null means unlimited. A plan that is not known at all falls back to the subscription's quota.
 */
export function planQuota(sub: SubscriptionLike, plans: readonly PlanLike[] | null | undefined): number | null {
  const plan = findPlan(sub, plans);
  const e = plan?.entitlements;
  if (e) {
    if (typeof e.quota_minutes === 'number') return e.quota_minutes;
    return typeof e.monthly_quota_minutes === 'number' ? e.monthly_quota_minutes : null;
  }
  const limit = sub.quota?.limit_minutes;
  return typeof limit === 'number' ? limit : null;
}

/** Custom (a plan that is not public) or granted subscriptions are not bought through billing. */
export function isContract(sub: SubscriptionLike, plans: readonly PlanLike[] | null | undefined): boolean {
  const plan = findPlan(sub, plans);
  return sub.granted === true || plan?.is_public === false || plan?.is_custom === true;
}

export type PlanLine =
  | { kind: 'none' }
  | { kind: 'contract'; plan: string; seats: number; until: string | null }
  | { kind: 'paid'; plan: string; seats: number; price: number; renews: string | null }
  | { kind: 'free'; plan: string; renews: string | null };

export function planLine(state: SubscriptionStateLike | null | undefined, plans: readonly PlanLike[] | null | undefined): PlanLine {
  const sub = state?.subscription;
  if (!sub) return { kind: 'none' };
  const plan = findPlan(sub, plans);
  const name = plan?.name || sub.plan_code || plan?.code || '';
  const seats = Math.max(1, typeof sub.seats === 'number' ? sub.seats : 1);
  if (isContract(sub, plans)) return { kind: 'contract', plan: name, seats, until: sub.granted_until ?? sub.period_end ?? null };
  const price = typeof plan?.price_rub === 'number' ? plan.price_rub : 0;
  if (price > 0) return { kind: 'paid', plan: name, seats, price, renews: sub.period_end ?? null };
  return { kind: 'free', plan: name, renews: sub.period_end ?? null };
}

/** The calendar date of a service timestamp: its YYYY-MM-DD part, as a local date. */
export function calendarDate(text: string | null | undefined): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text ?? '');
  if (!m) return null;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(date.getTime()) ? null : date;
}

const localeOf = (language: string) => (language.startsWith('en') ? 'en-GB' : 'ru-RU');

/** Day and short month ("5 мар."), or day, month and year without the Russian year mark. */
export function formatDate(text: string | null | undefined, language: string, form: 'short' | 'full'): string {
  const date = calendarDate(text);
  if (!date) return text ?? '';
  const options: Intl.DateTimeFormatOptions =
    form === 'short' ? { day: 'numeric', month: 'short' } : { day: 'numeric', month: 'long', year: 'numeric' };
  return new Intl.DateTimeFormat(localeOf(language), options).format(date).replace(/\s*г\.$/u, '');
}

/** A whole number with the language's digit grouping. */
export function formatNumber(n: number, language: string): string {
  return new Intl.NumberFormat(language.startsWith('en') ? 'en-US' : 'ru-RU', { maximumFractionDigits: 2 }).format(n);
}

// ---- Usage ----

/** Last month's seconds rounded to whole minutes, split into hours and minutes. */
export function usageParts(seconds: number | null | undefined): { hours: number; minutes: number } {
  const total = Math.round(Math.max(0, typeof seconds === 'number' && Number.isFinite(seconds) ? seconds : 0) / 60);
  return { hours: Math.floor(total / 60), minutes: total % 60 };
}

// ---- Names and addresses ----

export const NAME_MAX = 64;

/** Trimmed, runs of white space made one space, at most NAME_MAX characters. */
export function normalizeName(text: string): string {
  const collapsed = text.trim().replace(/\s+/gu, ' ');
  return Array.from(collapsed).slice(0, NAME_MAX).join('').trimEnd();
}

export function normalizeEmail(text: string): string {
  return text.trim().toLowerCase();
}

/**
 * A non-empty local part, "@" and a domain, neither with white space or "@", the domain holding
 * a "." with a character on each side.
 */
export function isEmail(text: string): boolean {
  const at = text.indexOf('@');
  if (at <= 0) return false;
  const local = text.slice(0, at);
  const domain = text.slice(at + 1);
  const clean = (part: string) => part !== '' && !/[\s@]/u.test(part);
  if (!clean(local) || !clean(domain)) return false;
  for (let i = 1; i < domain.length - 1; i++) if (domain[i] === '.') return true;
  return false;
}

// ---- Removing ----

export interface Viewer {
  userId: unknown;
  /** The viewer is the workspace's owner (by its owner id or the member role "owner"). */
  owner: boolean;
  /** The viewer's member role, when the members list holds him. */
  role: string | null;
}

export function viewerOf(org: WorkspaceLike, members: readonly Member[] | null | undefined, userId: unknown): Viewer {
  const self = members?.find((m) => wholeNumber(userId) === m.user_id) ?? null;
  return { userId, owner: ownerIs(org.owner?.id, userId) || self?.role === 'owner', role: self?.role ?? null };
}

/** Nobody removes himself or the owner; the owner removes anyone else, an admin only editors. */
export function mayRemove(viewer: Viewer, row: PersonRow): boolean {
  if (row.status !== 'active' || row.owner) return false;
  if (wholeNumber(viewer.userId) === row.member.user_id) return false;
  if (viewer.owner) return true;
  return viewer.role === 'admin' && row.member.role === 'editor';
}

export type InviteHint = { kind: 'free'; count: number } | { kind: 'full' } | { kind: 'no_subscription' } | null;

/** The invite dialog's hint: free seats, none free, or no subscription; none without a seat list. */
export function inviteHint(hasSubscription: boolean, seats: readonly Seat[] | null | undefined): InviteHint {
  if (!hasSubscription) return { kind: 'no_subscription' };
  if (!seats) return null;
  const free = seats.filter((s) => s.user_id == null).length;
  return free > 0 ? { kind: 'free', count: free } : { kind: 'full' };
}
