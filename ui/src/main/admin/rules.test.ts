import { describe, expect, it } from 'vitest';
import {
  type Member,
  type PersonRow,
  type Seat,
  type Viewer,
  buildRows,
  calendarDate,
  formatDate,
  inviteHint,
  isEmail,
  mayManage,
  mayRemove,
  matchesSearch,
  normalizeEmail,
  normalizeName,
  ownerIs,
  planLine,
  planQuota,
  searchWords,
  seatFigures,
  seatQuota,
  usageParts,
  viewerOf,
} from './rules';

const member = (user_id: number, full_name: string, email: string, role: string, over: Partial<Member> = {}): Member => ({
  user_id,
  full_name,
  email,
  role,
  is_active: true,
  created_at: null,
  ...over,
});

describe('who manages', () => {
  const rows: Array<{ name: string; owner: unknown; user: unknown; expected: boolean }> = [
    { name: 'same id', owner: 7, user: 7, expected: true },
    { name: 'id as text', owner: '7', user: 7, expected: true },
    { name: 'other id', owner: 8, user: 7, expected: false },
    { name: 'negative owner never matches', owner: -3, user: -3, expected: false },
    { name: 'zero matches zero', owner: 0, user: 0, expected: true },
    { name: 'fraction', owner: 7.5, user: 7.5, expected: false },
    { name: 'no owner', owner: null, user: 7, expected: false },
    { name: 'no user', owner: 7, user: null, expected: false },
  ];
  for (const row of rows) it(`owner: ${row.name}`, () => expect(ownerIs(row.owner, row.user)).toBe(row.expected));

  it('the owner or the holder of change_organization_info', () => {
    expect(mayManage({ guid: 'w', owner: { id: 7 } }, 7)).toBe(true);
    expect(mayManage({ guid: 'w', owner: { id: 1 }, policy: { change_organization_info: true } }, 7)).toBe(true);
    expect(mayManage({ guid: 'w', owner: { id: 1 }, policy: { change_organization_info: false } }, 7)).toBe(false);
    expect(mayManage({ guid: 'w', owner: { id: -7 } }, -7)).toBe(false);
  });
});

describe('rows', () => {
  const members: Member[] = [
    member(3, 'Яна Смирнова', 'yana@x.ru', 'editor'),
    member(4, '', 'boris@x.ru', 'editor'),
    member(5, 'Анна Белова', 'anna@x.ru', 'admin'),
    member(6, 'Гость', 'guest@x.ru', 'viewer'),
    member(8, 'Пётр Новый', 'petr@x.ru', 'editor', { is_active: false }),
    member(1, 'Владимир Хозяин', 'boss@x.ru', 'editor'),
    member(2, 'Антон Ассистент', 'anton@x.ru', 'editor'),
  ];
  const invitations = [
    { email: 'old@x.ru', created_at: '2026-01-01T10:00:00Z' },
    { email: 'YANA@X.RU', created_at: '2026-02-01T10:00:00Z' },
    { email: 'new@x.ru', created_at: '2026-03-01T10:00:00Z' },
    { email: 'nodate@x.ru' },
  ];
  const seats: Seat[] = [
    { seat_id: 10, user_id: 1, used_minutes: 5 },
    { seat_id: 11, user_id: 3, used_minutes: 0 },
    { seat_id: 12, user_id: null, used_minutes: 0 },
    { seat_id: 13, user_id: 8, used_minutes: 0 },
    { seat_id: 14, used_minutes: 0 },
  ];
  const keys = (query = '', withSeats = true) =>
    buildRows({ members, invitations, seats: withSeats ? seats : null, ownerId: 1, query }).map((r) => r.key);

  it('orders active before inactive, the owner first, then by role and name; invitations newest first; free seats last', () => {
    expect(keys()).toEqual([
      'u:1',
      'u:5',
      'u:2',
      'u:3',
      'u:4',
      'u:6',
      'u:8',
      'inv:new@x.ru',
      'inv:old@x.ru',
      'inv:nodate@x.ru',
      'seat:12',
      'seat:14',
    ]);
  });

  it('an invitation to a member, in any case, adds no row', () => {
    expect(keys().filter((k) => k.toLowerCase().includes('yana'))).toEqual([]);
  });

  it('fills the row: seats only for active members, invited rows as editors without a name', () => {
    const rows = buildRows({ members, invitations, seats, ownerId: 1 }) as PersonRow[];
    const byKey = new Map(rows.map((r) => [r.key, r]));
    expect(byKey.get('u:1')).toMatchObject({ owner: true, status: 'active', seat: { seat_id: 10 } });
    expect(byKey.get('u:4')).toMatchObject({ owner: false, seat: null });
    expect(byKey.get('u:8')).toMatchObject({ status: 'invited', seat: null });
    const invited = byKey.get('inv:new@x.ru');
    expect(invited).toMatchObject({ status: 'invited', seat: null, owner: false, invitation: { email: 'new@x.ru' } });
    expect(invited?.member).toMatchObject({ role: 'editor', full_name: '', email: 'new@x.ru', is_active: false });
    expect(invited?.member.user_id).toBeLessThan(0);
  });

  it('a member with the role "owner" counts as the owner', () => {
    const list = [member(2, 'Б', 'b@x', 'editor'), member(9, 'А', 'a@x', 'owner')];
    expect(buildRows({ members: list, ownerId: null }).map((r) => r.key)).toEqual(['u:9', 'u:2']);
  });

  it('search: every word in the name and e-mail together; free seats hidden', () => {
    expect(keys('ан')).toEqual(['u:5', 'u:2']);
    expect(keys('АННА  x.ru')).toEqual(['u:5']);
    expect(keys('анна boss')).toEqual([]);
    expect(keys('new')).toEqual(['inv:new@x.ru']);
    expect(keys('   ')).toContain('seat:12');
  });

  it('without a seat list: no free-seat rows and no seats', () => {
    expect(keys('', false).filter((k) => k.startsWith('seat:'))).toEqual([]);
    expect((buildRows({ members, ownerId: 1 })[0] as PersonRow).seat).toBeNull();
  });

  const words: Array<{ query: string; expected: string[] }> = [
    { query: '', expected: [] },
    { query: '  Иван\tПетров \n', expected: ['иван', 'петров'] },
  ];
  for (const row of words) it(`words of ${JSON.stringify(row.query)}`, () => expect(searchWords(row.query)).toEqual(row.expected));

  it('matches across the name and the address, not across their join', () => {
    const m = { full_name: 'Иван Петров', email: 'ivan@corp.ru' };
    expect(matchesSearch(m, ['петров', 'corp'])).toBe(true);
    expect(matchesSearch(m, ['петровivan'])).toBe(false);
    expect(matchesSearch({ full_name: null, email: null }, ['a'])).toBe(false);
  });
});

describe('seats', () => {
  it('counts taken, free and active members without a seat', () => {
    const seats: Seat[] = [{ seat_id: 1, user_id: 1 }, { seat_id: 2, user_id: null }, { seat_id: 3, user_id: 9 }];
    const members = [member(1, 'a', 'a', 'owner'), member(2, 'b', 'b', 'editor'), member(3, 'c', 'c', 'editor', { is_active: false })];
    expect(seatFigures(seats, members)).toEqual({ taken: 2, total: 3, free: 1, withoutSeat: 1 });
  });

  const quotas: Array<{ name: string; used: number | null; limit: number | null; expected: ReturnType<typeof seatQuota> }> = [
    { name: 'no limit', used: 10, limit: null, expected: { kind: 'unlimited' } },
    { name: 'half left', used: 150, limit: 300, expected: { kind: 'left', left: 150, limit: 300, low: false, share: 0.5 } },
    { name: 'exactly 10 % is not low', used: 270, limit: 300, expected: { kind: 'left', left: 30, limit: 300, low: false, share: 0.1 } },
    { name: 'below 10 % is low', used: 271, limit: 300, expected: { kind: 'left', left: 29, limit: 300, low: true, share: 29 / 300 } },
    { name: 'overused stops at 0', used: 400, limit: 300, expected: { kind: 'left', left: 0, limit: 300, low: true, share: 0 } },
    { name: 'no usage', used: null, limit: 60, expected: { kind: 'left', left: 60, limit: 60, low: false, share: 1 } },
    { name: 'zero limit', used: 0, limit: 0, expected: { kind: 'left', left: 0, limit: 0, low: true, share: 0 } },
  ];
  for (const row of quotas) it(`quota: ${row.name}`, () => expect(seatQuota({ used_minutes: row.used }, row.limit)).toEqual(row.expected));

  const hints: Array<{ name: string; sub: boolean; seats: Seat[] | null; expected: ReturnType<typeof inviteHint> }> = [
    { name: 'no subscription', sub: false, seats: null, expected: { kind: 'no_subscription' } },
    { name: 'seat list failed', sub: true, seats: null, expected: null },
    { name: 'two free', sub: true, seats: [{ seat_id: 1 }, { seat_id: 2, user_id: null }, { seat_id: 3, user_id: 4 }], expected: { kind: 'free', count: 2 } },
    { name: 'none free', sub: true, seats: [{ seat_id: 1, user_id: 4 }], expected: { kind: 'full' } },
  ];
  for (const row of hints) it(`invite hint: ${row.name}`, () => expect(inviteHint(row.sub, row.seats)).toEqual(row.expected));
});

describe('plan', () => {
  const plans = [
    { code: 'free', name: 'Free', price_rub: 0, entitlements: { quota_minutes: 60 } },
    { code: 'pro', name: 'Pro', price_rub: 990, entitlements: { quota_minutes: null, monthly_quota_minutes: 1200 } },
    { code: 'team', name: 'Team', price_rub: 1490, entitlements: {} },
    { code: 'acme', name: 'ACME', price_rub: 0, is_public: false, entitlements: { quota_minutes: 5000 } },
  ];
  const lines: Array<{ name: string; sub: Record<string, unknown> | null; expected: ReturnType<typeof planLine> }> = [
    { name: 'no subscription', sub: null, expected: { kind: 'none' } },
    {
      name: 'paid, seats at least 1',
      sub: { plan_code: 'pro', seats: 0, period_end: '2026-04-05T00:00:00Z' },
      expected: { kind: 'paid', plan: 'Pro', seats: 1, price: 990, renews: '2026-04-05T00:00:00Z' },
    },
    { name: 'free', sub: { plan_code: 'free', period_end: '2026-04-05' }, expected: { kind: 'free', plan: 'Free', renews: '2026-04-05' } },
    {
      name: 'granted: until the grant ends',
      sub: { plan_code: 'pro', seats: 5, granted: true, granted_until: '2026-12-31', period_end: '2026-04-05' },
      expected: { kind: 'contract', plan: 'Pro', seats: 5, until: '2026-12-31' },
    },
    {
      name: 'custom: until the period end',
      sub: { plan_code: 'acme', seats: 12, period_end: '2027-01-01' },
      expected: { kind: 'contract', plan: 'ACME', seats: 12, until: '2027-01-01' },
    },
    {
      name: 'a plan only the state names',
      sub: { plan_code: 'x', plan: { code: 'x', name: 'Икс', price_rub: 500 }, seats: 3, period_end: null },
      expected: { kind: 'paid', plan: 'Икс', seats: 3, price: 500, renews: null },
    },
    { name: 'an unknown plan counts as free', sub: { plan_code: 'gone', period_end: '2026-04-05' }, expected: { kind: 'free', plan: 'gone', renews: '2026-04-05' } },
  ];
  for (const row of lines) {
    it(`line: ${row.name}`, () => expect(planLine({ subscription: row.sub }, plans)).toEqual(row.expected));
  }

  const quotas: Array<{ name: string; sub: Record<string, unknown>; expected: number | null }> = [
    { name: 'quota_minutes', sub: { plan_code: 'free' }, expected: 60 },
    { name: 'monthly_quota_minutes when quota_minutes is null', sub: { plan_code: 'pro' }, expected: 1200 },
    { name: 'neither: unlimited', sub: { plan_code: 'team' }, expected: null },
    { name: 'plan not known: the subscription quota', sub: { plan_code: 'gone', quota: { limit_minutes: 90 } }, expected: 90 },
    { name: 'plan not known, no quota: unlimited', sub: { plan_code: 'gone' }, expected: null },
  ];
  for (const row of quotas) it(`quota: ${row.name}`, () => expect(planQuota(row.sub, plans)).toBe(row.expected));

  it('reads the calendar date of a timestamp, whatever its time zone', () => {
    expect(calendarDate('2026-03-05T23:30:00-05:00')?.getDate()).toBe(5);
    expect(calendarDate('not a date')).toBeNull();
    expect(calendarDate(null)).toBeNull();
  });

  const dates: Array<{ text: string; language: string; form: 'short' | 'full'; expected: string }> = [
    { text: '2026-03-05T00:00:00Z', language: 'ru', form: 'short', expected: '5 мар.' },
    { text: '2026-03-05', language: 'ru', form: 'full', expected: '5 марта 2026' },
    { text: '2026-03-05', language: 'en', form: 'full', expected: '5 March 2026' },
    { text: 'soon', language: 'ru', form: 'short', expected: 'soon' },
  ];
  for (const row of dates) {
    it(`date ${row.text} ${row.language} ${row.form}`, () => expect(formatDate(row.text, row.language, row.form)).toBe(row.expected));
  }
});

describe('usage', () => {
  const rows: Array<{ seconds: number | null; expected: { hours: number; minutes: number } }> = [
    { seconds: null, expected: { hours: 0, minutes: 0 } },
    { seconds: 29, expected: { hours: 0, minutes: 0 } },
    { seconds: 30, expected: { hours: 0, minutes: 1 } },
    { seconds: 3569, expected: { hours: 0, minutes: 59 } },
    { seconds: 3570, expected: { hours: 1, minutes: 0 } },
    { seconds: 7 * 3600 + 5 * 60 + 10, expected: { hours: 7, minutes: 5 } },
  ];
  for (const row of rows) it(`${row.seconds} s`, () => expect(usageParts(row.seconds)).toEqual(row.expected));
});

describe('names and addresses', () => {
  const names: Array<{ text: string; expected: string }> = [
    { text: '  Отдел   продаж  ', expected: 'Отдел продаж' },
    { text: 'a\t\nb', expected: 'a b' },
    { text: '   ', expected: '' },
    { text: 'x'.repeat(70), expected: 'x'.repeat(64) },
    { text: `${'x'.repeat(63)} y`, expected: 'x'.repeat(63) },
    { text: `${'я'.repeat(63)}😀😀`, expected: `${'я'.repeat(63)}😀` },
  ];
  for (const row of names) it(`name ${JSON.stringify(row.text.slice(0, 12))}`, () => expect(normalizeName(row.text)).toBe(row.expected));

  const emails: Array<{ text: string; valid: boolean }> = [
    { text: 'a@b.c', valid: true },
    { text: 'ivan.petrov+team@mail.example.ru', valid: true },
    { text: '', valid: false },
    { text: 'ivan', valid: false },
    { text: '@b.c', valid: false },
    { text: 'a@', valid: false },
    { text: 'a@bc', valid: false },
    { text: 'a@.bc', valid: false },
    { text: 'a@bc.', valid: false },
    { text: 'a@b@c.d', valid: false },
    { text: 'a b@c.d', valid: false },
    { text: 'a@c .d', valid: false },
  ];
  for (const row of emails) it(`e-mail ${JSON.stringify(row.text)}`, () => expect(isEmail(row.text)).toBe(row.valid));

  it('an address is trimmed and lower-cased before the check', () => {
    expect(normalizeEmail('  Ivan@Mail.RU ')).toBe('ivan@mail.ru');
  });
});

describe('who removes whom', () => {
  const row = (user_id: number, role: string, over: Partial<PersonRow> = {}): PersonRow => ({
    kind: 'person',
    key: `u:${user_id}`,
    member: member(user_id, 'x', 'x@x', role),
    status: 'active',
    seat: null,
    owner: role === 'owner',
    invitation: null,
    ...over,
  });
  const owner: Viewer = { userId: 1, owner: true, role: 'owner' };
  const admin: Viewer = { userId: 2, owner: false, role: 'admin' };
  const editor: Viewer = { userId: 3, owner: false, role: 'editor' };
  const cases: Array<{ name: string; viewer: Viewer; row: PersonRow; expected: boolean }> = [
    { name: 'owner removes an admin', viewer: owner, row: row(5, 'admin'), expected: true },
    { name: 'owner removes an editor', viewer: owner, row: row(5, 'editor'), expected: true },
    { name: 'owner removes another role', viewer: owner, row: row(5, 'viewer'), expected: true },
    { name: 'owner not himself', viewer: owner, row: row(1, 'owner'), expected: false },
    { name: 'admin removes an editor', viewer: admin, row: row(5, 'editor'), expected: true },
    { name: 'admin not another admin', viewer: admin, row: row(5, 'admin'), expected: false },
    { name: 'admin not another role', viewer: admin, row: row(5, 'viewer'), expected: false },
    { name: 'admin not himself', viewer: admin, row: row(2, 'admin'), expected: false },
    { name: 'admin not the owner even as editor by role', viewer: admin, row: row(1, 'editor', { owner: true }), expected: false },
    { name: 'editor removes nobody', viewer: editor, row: row(5, 'editor'), expected: false },
    { name: 'an invited row is revoked, not removed', viewer: owner, row: row(-1, 'editor', { status: 'invited' }), expected: false },
  ];
  for (const c of cases) it(c.name, () => expect(mayRemove(c.viewer, c.row)).toBe(c.expected));

  it('knows the viewer by the owner id or by his member role', () => {
    const members = [member(1, 'a', 'a', 'owner'), member(2, 'b', 'b', 'admin')];
    expect(viewerOf({ guid: 'w', owner: { id: 1 } }, members, 1)).toEqual({ userId: 1, owner: true, role: 'owner' });
    expect(viewerOf({ guid: 'w', owner: { id: 9 } }, members, 2)).toEqual({ userId: 2, owner: false, role: 'admin' });
    expect(viewerOf({ guid: 'w', owner: { id: 9 } }, null, 2)).toEqual({ userId: 2, owner: false, role: null });
  });
});
