// The sidebar: the workspace, the recordings, this device's drafts, integrations and the profile.
import * as Menu from '@radix-ui/react-dropdown-menu';
import {
  Bug,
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
import { useTranslation } from 'react-i18next';
import { WorkspaceMenuItem } from '../admin/WorkspaceMenuItem';
import { signOut } from '../app/session';
import { openFeedback } from '../settings/feedback';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';

export function Sidebar() {
  const { t } = useTranslation();
  const user = useSession((s) => s.user);
  const orgName = useWorkspace((s) => s.activeOrgName);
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

  return (
    <nav className="mk-sidebar" data-collapsed={collapsed} style={collapsed ? undefined : { width }}>
      <div className="mk-sidebar-head">
        <div className="mk-workspace" title={orgName ?? ''}>
          <span className="mk-brand-mark mk-brand-mark-small" aria-hidden>
            M
          </span>
          {!collapsed && <span className="mk-workspace-name">{orgName ?? t('product')}</span>}
        </div>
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
            data-active={isList && scope.kind === 'all'}
            onClick={() => openList('all')}
          >
            <ListVideo size={18} aria-hidden />
            {!collapsed && <span>{t('nav.all')}</span>}
          </button>
        </li>
        <li className="mk-nav-section">{!collapsed && t('nav.folders')}</li>
        <li className="mk-nav-section">{!collapsed && t('nav.device')}</li>
        <li>
          <button
            type="button"
            className="mk-nav-item"
            data-active={isList && scope.kind === 'local'}
            onClick={() => openList('local')}
          >
            <HardDrive size={18} aria-hidden />
            {!collapsed && <span>{t('nav.local')}</span>}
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
        <Menu.Root>
          <Menu.Trigger asChild>
            <button type="button" className="mk-nav-item mk-profile" data-testid="profile-menu">
              <UserRound size={18} aria-hidden />
              {!collapsed && <span className="mk-profile-email">{user?.email ?? t('nav.profile')}</span>}
            </button>
          </Menu.Trigger>
          <Menu.Portal>
            <Menu.Content className="mk-menu" side="top" align="start" sideOffset={6}>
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
      </div>
    </nav>
  );
}
