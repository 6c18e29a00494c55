import { lazy, Suspense, type ComponentType } from 'react';
import { Spinner } from '../components/Spinner';
import type { ViewId } from '../app/AppContext';
import { RequestsView } from './requests/RequestsView';
import { ProvidersView } from './providers/ProvidersView';
import { ModelsView } from './models/ModelsView';
import { OverviewView } from './overview/OverviewView';
import { RoutesView } from './routes/RoutesView';
import { AgentsView } from './agents/AgentsView';

// The debug console and its Markdown renderer load with the view.
const DebugView = lazy(() => import('./debug/DebugView'));

// The view shown for each sidebar entry. A view reads the frame's services
// with `useApp()` and the preferences with `usePreferences()`; it is mounted
// afresh each time its entry is chosen. (Entries are kept apart by blank
// lines so that views filled in separately merge without touching each other.)

export const VIEWS: Record<ViewId, ComponentType> = {
  overview: OverviewView,

  providers: ProvidersView,

  models: ModelsView,

  router: RoutesView,

  agents: AgentsView,

  debug: () => (
    <Suspense fallback={<div className="view-loading"><Spinner size={18} /></div>}>
      <DebugView />
    </Suspense>
  ),

  activity: () => <RequestsView mode="logs" />,

  usage: () => <RequestsView mode="usage" />,
};
