// The sidebar, from the top: the running recording's chip, the workspace picker, all recordings
// and the folder tree, this device's drafts, integrations, and the profile. Its width is dragged
// at its edge.
import * as Menu from '@radix-ui/react-dropdown-menu';
import {
  Bug,
  CreditCard,
  Sparkles,
  HardDrive,
  ListVideo,
  LogOut,
  MessageSquare,
  PanelLeftClose,
  PanelLeftOpen,
  Plug,
  Settings,
  UserRound,
} from 'lucide-react';
import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { WorkspaceMenuItem } from '../admin/WorkspaceMenuItem';
import { openBilling } from '../app/billing';
import { monthlyPrice, offersUpgrade, quotaLine } from '../billing/gate/rules';
import { useActiveGate } from '../billing/gate/useActiveGate';
import '../billing/gate/gate.css';
import { signOut } from '../app/session';
import { organizationQuery } from '../app/workspaces';
import { useDrafts } from '../drafts/store';
import { RecordingChip } from '../recording/RecordingChip';
import { openFeedback } from '../settings/feedback';
import { useRecording } from '../stores/recording';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { watchDragHover } from '../workspace/dragOpen';
import { FolderTree, useDropHover } from '../workspace/FolderTree';
import { unsentCount } from '../workspace/rules';
import { SidebarResize } from '../workspace/SidebarResize';
import { WorkspacePicker } from '../workspace/WorkspacePicker';
import '../workspace/workspace.css';

export function Sidebar() {
  const { t } = useTranslation();
  const { t: tw } = useTranslation('workspaces');
  const user = useSession((s) => s.user);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const organization = useQuery({ ...organizationQuery(orgGuid), enabled: !!orgGuid && user !== null });
  const allCount = organization.data?.transcripts_count;
  const drafts = useDrafts((s) => s.drafts);
  const unsent = unsentCount(drafts);
  const dropHover = useDropHover();
  const recordingShown = useRecording((s) => s.status !== 'idle');
  const scope = useWorkspace((s) => s.listScope);
  const setScope = useWorkspace((s) => s.setScope);
  const mainView = useView((s) => s.mainView);
  const setView = useView((s) => s.setView);
  const collapsed = useView((s) => s.sidebarCollapsed);
  const setCollapsed = useView((s) => s.setSidebarCollapsed);
  const width = useView((s) => s.sidebarWidth);

  const openList = (kind: 'all' | 'local') => {
    setScope({ kind });
    setView('list');
  };
  const isList = mainView === 'list' || mainView === 'empty';
  useEffect(() => watchDragHover(), []);

  return (
    <nav className="mk-sidebar" data-collapsed={collapsed} style={collapsed ? undefined : { width }}>
      {!collapsed && <SidebarResize />}
      {!collapsed && recordingShown && mainView !== 'recording' && (
        <div className="mk-sidebar-chip">
          <RecordingChip testId="sidebar-recording-chip" />
        </div>
      )}
      <div className="mk-sidebar-head">
        <WorkspacePicker collapsed={collapsed} />
        <button
          type="button"
          className="mk-icon-button"
          onClick={() => setCollapsed(!collapsed)}
          aria-label={collapsed ? t('nav.expand') : t('nav.collapse')}
        >
          {collapsed ? <PanelLeftOpen size={18} /> : <PanelLeftClose size={18} />}
        </button>
      </div>
      <ul className="mk-nav">
        <li>
          <button
            type="button"
            className="mk-nav-item"
            data-testid="nav-all"
            data-active={isList && scope.kind === 'all'}
            data-drop-folder=""
            data-drop-hover={dropHover === '' || undefined}
            onClick={() => openList('all')}
          >
            <ListVideo size={18} aria-hidden />
            {!collapsed && <span className="mk-nav-label">{t('nav.all')}</span>}
            {!collapsed && typeof allCount === 'number' && (
              <span className="mk-nav-count" data-testid="nav-all-count">
                {allCount}
              </span>
            )}
          </button>
        </li>
        <FolderTree collapsed={collapsed} />
        <li className="mk-nav-section">{!collapsed && t('nav.device')}</li>
        <li>
          <button
            type="button"
            className="mk-nav-item"
            data-testid="nav-local"
            data-active={isList && scope.kind === 'local'}
            onClick={() => openList('local')}
          >
            <HardDrive size={18} aria-hidden />
            {!collapsed && <span className="mk-nav-label">{t('nav.local')}</span>}
            {!collapsed && unsent > 0 && (
              <span
                className="mk-nav-unsent"
                data-testid="nav-local-unsent"
                title={tw('sidebar.tree.unsent', { n: unsent })}
                aria-label={tw('sidebar.tree.unsent', { n: unsent })}
              >
                {unsent}
              </span>
            )}
            {!collapsed && (
              <span className="mk-nav-count" data-testid="nav-local-count">
                {drafts.length}
              </span>
            )}
          </button>
        </li>
        <li className="mk-nav-section">{!collapsed && t('nav.integrations')}</li>
        <li>
          <button
            type="button"
            className="mk-nav-item"
            data-active={mainView === 'integrations'}
            onClick={() => setView('integrations')}
          >
            <Plug size={18} aria-hidden />
            {!collapsed && <span>{t('nav.mcp')}</span>}
          </button>
        </li>
      </ul>
      <div className="mk-sidebar-foot">
        <ProfileBlock collapsed={collapsed} />
      </div>
    </nav>
  );
}

function dateText(iso: string | null | undefined, language: string): string {
  const ms = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(ms)) return '';
  return new Intl.DateTimeFormat(language === 'en' ? 'en-GB' : 'ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }).format(ms);
}

/** The bottom of the sidebar: the upgrade offer, the user with the plan, and the profile menu. */
function ProfileBlock({ collapsed }: { collapsed: boolean }) {
  const { t } = useTranslation();
  const { t: ts, i18n } = useTranslation('subscription');
  const user = useSession((s) => s.user);
  const setView = useView((s) => s.setView);
  const { system, state, plans, plan } = useActiveGate();
  const sub = system === 'on' ? (state?.subscription ?? null) : null;
  const name = user?.full_name || user?.email || t('nav.profile');
  const planName = sub && sub.has_seat !== false ? (plan?.name ?? sub.plan_code) : null;
  const price = sub ? monthlyPrice(plan, sub.granted === true) : null;
  const quota = sub ? quotaLine(sub.quota) : null;
  const paidUntil = dateText(sub?.period_end, i18n.language);
  return (
    <>
      {!collapsed && offersUpgrade(system, state, plans) && (
        <button
          type="button"
          className="mk-button mk-button-primary mk-profile-upgrade"
          data-testid="profile-upgrade"
          onClick={() => openBilling('subscription', null)}
        >
          <Sparkles size={16} aria-hidden /> {ts('profile.upgrade')}
        </button>
      )}
      <Menu.Root>
        <Menu.Trigger asChild>
          <button type="button" className="mk-nav-item mk-profile" data-testid="profile-menu">
            <UserRound size={18} aria-hidden />
            {!collapsed && (
              <span className="mk-profile-line">
                <span className="mk-profile-email">{name}</span>
                {planName !== null && (
                  <span className="mk-muted mk-profile-plan" data-testid="profile-plan">
                    {' · '}
                    {planName}
                  </span>
                )}
              </span>
            )}
          </button>
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content className="mk-menu" side="top" align="start" sideOffset={6} data-testid="profile-menu-content">
            <div className="mk-profile-head">
              <strong>{user?.full_name || user?.email || ''}</strong>
              {user?.full_name && user.email && <span className="mk-muted">{user.email}</span>}
            </div>
            {sub && (
              <div className="mk-profile-facts" data-testid="profile-facts">
                <div className="mk-profile-fact">
                  <span className="mk-muted">{ts('profile.plan')}</span>
                  <span>
                    {plan?.name ?? sub.plan_code}
                    {price !== null && ` · ${ts('profile.price', { price })}`}
                  </span>
                </div>
                {paidUntil !== '' && (
                  <div className="mk-profile-fact">
                    <span className="mk-muted">{ts('profile.paid_until')}</span>
                    <span>{paidUntil}</span>
                  </div>
                )}
                {quota && (
                  <>
                    <div className="mk-profile-fact">
                      <span className="mk-muted">{ts('profile.uploads')}</span>
                      <span data-testid="profile-uploads">
                        {quota.over
                          ? ts('profile.uploads_left_over', { remaining: quota.remaining })
                          : ts('profile.uploads_left', { remaining: quota.remaining, limit: quota.limit })}
                      </span>
                    </div>
                    <div className="mk-profile-bar" data-warn={quota.warn} data-testid="profile-uploads-bar">
                      <span style={{ width: `${quota.percent}%` }} />
                    </div>
                  </>
                )}
              </div>
            )}
            <Menu.Item
              className="mk-menu-item"
              data-testid="menu-billing"
              onSelect={() => openBilling(system === 'on' ? 'subscription' : 'minutes', null)}
            >
              <CreditCard size={16} aria-hidden /> {system === 'on' ? ts('profile.billing') : ts('profile.top_up')}
            </Menu.Item>
            <WorkspaceMenuItem />
            <Menu.Item className="mk-menu-item" onSelect={() => setView('settings')}>
              <Settings size={16} aria-hidden /> {t('nav.settings')}
            </Menu.Item>
            <Menu.Item className="mk-menu-item" onSelect={() => openFeedback('feedback')}>
              <MessageSquare size={16} aria-hidden /> {t('nav.feedback')}
            </Menu.Item>
            <Menu.Item className="mk-menu-item" onSelect={() => openFeedback('bug')}>
              <Bug size={16} aria-hidden /> {t('nav.report_bug')}
            </Menu.Item>
            <Menu.Item className="mk-menu-item" data-testid="menu-sign-out" onSelect={() => void signOut()}>
              <LogOut size={16} aria-hidden /> {t('nav.sign_out')}
            </Menu.Item>
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
    </>
  );
}
